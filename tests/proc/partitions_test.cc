#include "proc/partitions.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane {
namespace {

struct PartitionCase {
  std::string_view line;
  std::optional<std::string> read;  // "MAJOR:MINOR BLOCKS NAME"
};

std::optional<std::string> shown(const std::optional<PartitionLine>& device) {
  if (!device) {
    return std::nullopt;
  }
  return std::to_string(::major(device->number)) + ":" + std::to_string(::minor(device->number)) +
         " " + std::to_string(device->blocks) + " " + std::string(device->name);
}

TEST(PartitionLine, ReadsMajorMinorBlocksAndName) {
  const PartitionCase cases[] = {
      {"   7        3     102400 loop3", "7:3 102400 loop3"},
      {" 259        1  4194304 loop3p1", "259:1 4194304 loop3p1"},
      {"   8        0 1953514584 sda", "8:0 1953514584 sda"},
      {"7\t3\t0\tloop3", "7:3 0 loop3"},                            // tabs separate as well
      {"   7        3     102400 loop3 more", "7:3 102400 loop3"},  // fields after the name
      {" 259  1048575 18446744073709551615 nvme0n1p9",
       "259:1048575 18446744073709551615 nvme0n1p9"},
      {"major minor  #blocks  name", std::nullopt},  // the heading
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"   7        3     102400", std::nullopt},  // no name
      {"   7        3     loop3", std::nullopt},   // no size
      {"   7        x     102400 loop3", std::nullopt},
      {"   7        3     -1 loop3", std::nullopt},
      {"   7        3     18446744073709551616 loop3", std::nullopt},  // more than 64 bits
      {"   7:3     102400 loop3 x", std::nullopt},
      {"\x01\xff garbage here now", std::nullopt},
  };
  for (const PartitionCase& c : cases) {
    EXPECT_EQ(shown(parse_partition_line(c.line)), c.read)
        << testing::PrintToString(std::string(c.line));
  }
}

// The blocks of 1 KiB, and one more for a last part block, as bytes; a count whose bytes do not
// fit in 64 bits reaches as far as any device can.
TEST(PartitionLine, CountsItsBytesWithoutWrapping) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1024},
      {102400, 102401 * 1024},
      {(std::uint64_t{1} << 54) - 2, UINT64_MAX - 1023},
      {(std::uint64_t{1} << 54) - 1, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX},
  };
  for (const auto& [blocks, bytes] : cases) {
    EXPECT_EQ((PartitionLine{0, blocks, "loop0"}.bytes_at_most()), bytes) << blocks;
  }
}

}  // namespace
}  // namespace kelvane
