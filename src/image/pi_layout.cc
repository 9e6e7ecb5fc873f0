#include "image/pi_layout.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "image/partition_types.h"

namespace kelvane {
namespace {

constexpr std::uint64_t kTableEnd = 512;  // bytes: sector 0 holds the MBR

// The byte after the partition's last, where a partition of no length still has its first
// byte; at the top of the 64-bit range when it would lie past it.
std::uint64_t end_of(const PartitionEntry& entry) {
  std::uint64_t end;
  if (__builtin_add_overflow(entry.start, std::max<std::uint64_t>(entry.length, 1), &end)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return end;
}

std::string bytes_of(std::uint64_t start, std::uint64_t end) {
  return "bytes " + std::to_string(start) + " to " + std::to_string(end - 1);
}

// The same words as the mount procedure's for an image found cut short.
constexpr const char* kCutShort = ": it is cut short (an interrupted download or copy?)";

}  // namespace

std::expected<PiLayout, LayoutMismatch> check_pi_layout(std::vector<PartitionEntry> entries) {
  const std::size_t count = entries.size();
  const auto fail = [count](LayoutTest test, std::uint8_t type_code = 0) {
    return std::unexpected(LayoutMismatch{test, count, type_code});
  };
  if (count != 2) {
    return fail(LayoutTest::partition_count);
  }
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

std::string describe(const LayoutMismatch& mismatch) {
  switch (mismatch.failed) {
    case LayoutTest::partition_count:
      return "found " + std::to_string(mismatch.partition_count) +
             (mismatch.partition_count == 1 ? " partition" : " partitions") + ", expected 2";
    case LayoutTest::first_is_mbr:
      return "the table is a GPT, expected an MBR table";
    case LayoutTest::second_is_mbr:
      return "the second partition is a GPT entry, expected an MBR entry";
    case LayoutTest::first_bootable:
      return "the first partition is not marked bootable";
    case LayoutTest::first_type:
      return "the first partition has type 0x" + hex_digits(mismatch.type_code, 2) +
             ", expected 0x" + hex_digits(kMbrTypeFat32Lba, 2) + " (FAT32 with LBA addressing)";
    case LayoutTest::second_not_bootable:
      return "the second partition is marked bootable, expected it not to be";
    case LayoutTest::second_type:
      return "the second partition has type 0x" + hex_digits(mismatch.type_code, 2) +
             ", expected 0x" + hex_digits(kMbrTypeLinux, 2) + " (Linux)";
  }
  return "unknown layout mismatch";
}

std::optional<PlacementProblem> check_placement(const PartitionEntry& partition,
                                                const PartitionEntry& other,
                                                std::optional<std::uint64_t> image_size) {
  const std::uint64_t start = partition.start;
  const std::uint64_t end = end_of(partition);
  if (start < kTableEnd) {
    return PlacementProblem{.fault = PlacementFault::covers_table, .start = start, .end = end};
  }
  const std::uint64_t other_end = end_of(other);
  if (start < other_end && other.start < end) {
    return PlacementProblem{.fault = PlacementFault::overlaps,
                            .start = start,
                            .end = end,
                            .other_start = other.start,
                            .other_end = other_end};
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
  return std::nullopt;
}

std::string describe(const PlacementProblem& problem) {
  switch (problem.fault) {
    case PlacementFault::covers_table:
      return "the partition starts at byte " + std::to_string(problem.start) +
             ", in sector 0, which holds the partition table: a file system there would "
             "overwrite the table";
    case PlacementFault::overlaps:
      return "the partition (" + bytes_of(problem.start, problem.end) +
             ") overlaps the other partition (" + bytes_of(problem.other_start, problem.other_end) +
             "): writes through either would destroy the other's data";
    case PlacementFault::starts_past_end:
      return "the partition starts at byte " + std::to_string(problem.start) +
             ", but the image has only " + std::to_string(problem.image_size) + " bytes" +
             kCutShort;
    case PlacementFault::ends_past_end:
      return "the image ends at byte " + std::to_string(problem.image_size) +
             ", before the partition's end at byte " + std::to_string(problem.end) + kCutShort;
  }
  return "unknown placement fault";
}

}  // namespace kelvane
