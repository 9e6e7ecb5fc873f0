#include "image/pi_layout.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/checked.h"
#include "image/partition_table.h"
#include "image/partition_types.h"

namespace kelvane {
namespace {

constexpr std::uint64_t kTableEnd = kMbrSectorSize;  // bytes: sector 0 holds the MBR

// The byte after the partition's last, where a partition of no length still has its first
// byte; at the top of the 64-bit range when it would lie past it.
std::uint64_t end_of(const PartitionSpan& span) {
  return saturated_sum(span.first_byte, std::max<std::uint64_t>(span.length, 1));
}

}  // namespace

std::expected<PiLayout, LayoutMismatch> check_pi_layout(std::vector<PartitionEntry> entries) {
  const std::size_t count = entries.size();
  const auto fail = [count](LayoutTest test, std::uint8_t type_code = 0) {
    return std::unexpected(LayoutMismatch{test, count, type_code});
  };
  // Must come first: the tests below index both entries.
  if (count != 2) {
    return fail(LayoutTest::partition_count);
  }
  // Null for a GPT entry. The pointer leads into `entries`, so its last use must precede the moves
  // at the end.
  const Mbr* first = std::get_if<Mbr>(&entries[0].kind);
  if (first == nullptr) {
    return fail(LayoutTest::first_is_mbr);
  }
  const Mbr* second = std::get_if<Mbr>(&entries[1].kind);
  if (second == nullptr) {
    return fail(LayoutTest::second_is_mbr);
  }
  if (!first->bootable) {
    return fail(LayoutTest::first_bootable);
  }
  if (first->type_code != kMbrTypeFat32Lba) {
    return fail(LayoutTest::first_type, first->type_code);
  }
  if (second->bootable) {
    return fail(LayoutTest::second_not_bootable);
  }
  if (second->type_code != kMbrTypeLinux) {
    return fail(LayoutTest::second_type, second->type_code);
  }
  return PiLayout{.boot = std::move(entries[0]), .root = std::move(entries[1])};
}

std::optional<PlacementProblem> check_placement(const PartitionSpan& partition,
                                                const std::optional<PartitionSpan>& other,
                                                std::optional<std::uint64_t> image_size) {
  const std::uint64_t start = partition.first_byte;
  const std::uint64_t end = end_of(partition);
  if (start < kTableEnd) {
    return PlacementProblem{.fault = PlacementFault::covers_table, .start = start, .end = end};
  }
  if (other) {
    const std::uint64_t other_end = end_of(*other);
    if (start < other_end && other->first_byte < end) {
      return PlacementProblem{.fault = PlacementFault::overlaps,
                              .start = start,
                              .end = end,
                              .other_start = other->first_byte,
                              .other_end = other_end};
    }
  }
  if (image_size && start >= *image_size) {
    return PlacementProblem{.fault = PlacementFault::starts_past_end,
                            .start = start,
                            .end = end,
                            .image_size = *image_size};
  }
  // Its real length here: a partition of no length ending at the image's end is whole.
  if (image_size && partition.length > *image_size - start) {
    return PlacementProblem{.fault = PlacementFault::ends_past_end,
                            .start = start,
                            .end = end,
                            .image_size = *image_size};
  }
  if (partition.length == 0) {
    return PlacementProblem{.fault = PlacementFault::empty, .start = start, .end = end};
  }
  return std::nullopt;
}

}  // namespace kelvane
