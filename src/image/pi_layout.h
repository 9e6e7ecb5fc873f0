// The layout rule: does a partition list have the usual Raspberry Pi layout?
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "image/partition_table.h"

namespace kelvane {

// The accepted layout: both entries of kind Mbr.
struct PiLayout {
  PartitionEntry boot;  // the first entry of the list
  PartitionEntry root;  // the second
};

// The tests of the rule, in the order they are made.
enum class LayoutTest {
  partition_count,      // exactly two entries
  first_is_mbr,         // the first comes from an MBR table
  second_is_mbr,        // the second too
  first_bootable,       // the first is marked bootable
  first_type,           // the first has type 0x0C (FAT32 with LBA addressing)
  second_not_bootable,  // the second is not marked bootable
  second_type,          // the second has type 0x83 (Linux)
};

// Which test failed first, with what it saw.
struct LayoutMismatch {
  LayoutTest failed;
  std::size_t partition_count;
  std::uint8_t type_code = 0;  // the entry's type, for first_type and second_type

  friend bool operator==(const LayoutMismatch&, const LayoutMismatch&) = default;
};

// Takes the list over. Only the seven tests above are made: not the slot numbers,
// positions or sizes of the partitions.
[[nodiscard]] std::expected<PiLayout, LayoutMismatch> check_pi_layout(
    std::vector<PartitionEntry> entries);

// The failed test in plain words, such as "found 3 partitions, expected 2".
[[nodiscard]] std::string describe(const LayoutMismatch& mismatch);

}  // namespace kelvane
