// The lines of /proc/partitions: the block devices the kernel has, with their sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvane {

// One line of /proc/partitions: "   7        3     102400 loop3", that is MAJOR MINOR #BLOCKS
// NAME, separated by spaces and tabs, the size in blocks of 1 KiB (rounded down).
struct PartitionLine {
  std::uint64_t number = 0;  // the device number, as st_rdev
  std::uint64_t blocks = 0;
  std::string_view name;  // in the line read

  // The device's size in bytes, at most: the kernel counts blocks of 1 KiB and leaves out a
  // last part block, which one block more covers. UINT64_MAX when that does not fit.
  [[nodiscard]] std::uint64_t bytes_at_most() const;
};

// The device that `line` (without its line feed) tells; nothing for the heading
// ("major minor  #blocks  name"), an empty line, or a line short of a field or whose numbers
// are not numbers. Fields after the name are left aside.
[[nodiscard]] std::optional<PartitionLine> parse_partition_line(std::string_view line);

}  // namespace kelvane
