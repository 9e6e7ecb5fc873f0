// The layout rule: does a partition list have the usual Raspberry Pi layout?
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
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

// Takes the list over. Only the tests above are made: not the slot numbers,
// positions or sizes of the partitions.
[[nodiscard]] std::expected<PiLayout, LayoutMismatch> check_pi_layout(
    std::vector<PartitionEntry> entries);

// Where a partition lies that a mount of it would destroy data: the layout rule does not
// look at positions, and the report shows any table as it is, but a mount writes.
enum class PlacementFault {
  covers_table,     // it starts in sector 0, the MBR itself
  overlaps,         // it shares bytes with the other partition
  starts_past_end,  // it starts at or past the image's end
  ends_past_end,    // it ends past the image's end
  empty,            // it has no bytes: a device over it would have no size limit at all
};

struct PlacementProblem {
  PlacementFault fault;
  std::uint64_t start = 0, end = 0;              // the partition's bytes: [start, end)
  std::uint64_t other_start = 0, other_end = 0;  // overlaps: the other partition's
  std::uint64_t image_size = 0;                  // starts_past_end, ends_past_end

  friend bool operator==(const PlacementProblem&, const PlacementProblem&) = default;
};

// Where a partition lies in the image: `length` bytes from `first_byte`.
struct PartitionSpan {
  std::uint64_t first_byte = 0;
  std::uint64_t length = 0;

  friend bool operator==(const PartitionSpan&, const PartitionSpan&) = default;
};

// Whether `partition` can be mounted without harm beside `other` (the image's other partition,
// if any) in an image of `image_size` bytes (not checked against the end when unknown): tested
// in the order of the faults above, the first that applies is the answer. A partition of no
// length counts as its first byte for the others, and is refused (empty) when nothing else is
// wrong with it: a loop device's size limit of 0 means none, so a file system found there would
// reach over whatever follows. The device that mounts a partition reaching past its end (a file
// system that tells its size gets no size limit) is no overlap. The table looked for is the MBR
// in sector 0: a GPT never passes the layout rule.
[[nodiscard]] std::optional<PlacementProblem> check_placement(
    const PartitionSpan& partition, const std::optional<PartitionSpan>& other,
    std::optional<std::uint64_t> image_size);

}  // namespace kelvane
