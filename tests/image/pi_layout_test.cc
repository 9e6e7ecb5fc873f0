#include "image/pi_layout.h"

#include <gtest/gtest.h>

#include "table_builder.h"

namespace kelvane {
namespace {

PartitionEntry mbr(std::uint64_t index, bool bootable, std::uint8_t type) {
  return {index, 1024 * (index + 1), 512 * index, Mbr{bootable, type}};
}
PartitionEntry gpt(std::uint64_t index) { return {index, 1024, 512, Gpt{}}; }

TEST(PiLayout, AppliesTheSevenTestsInOrder) {
  struct Case {
    const char* name;
    Entries entries;
    std::optional<LayoutMismatch> mismatch;  // none: accepted
    const char* description = "";
  };
  const PartitionEntry boot = mbr(0, true, 0x0C);
  const PartitionEntry root = mbr(1, false, 0x83);
  const Case cases[] = {
      {"pi layout", {boot, root}, std::nullopt},
      {"any two slots, any position or size",
       {{1, 1 << 30, 0, Mbr{true, 0x0C}}, {3, 0, 1 << 30, Mbr{false, 0x83}}},
       std::nullopt},
      {"empty",
       {},
       LayoutMismatch{LayoutTest::partition_count, 0},
       "found 0 partitions, expected 2"},
      {"one",
       {boot},
       LayoutMismatch{LayoutTest::partition_count, 1},
       "found 1 partition, expected 2"},
      {"three, first two right",
       {boot, root, mbr(2, false, 0x83)},
       LayoutMismatch{LayoutTest::partition_count, 3},
       "found 3 partitions, expected 2"},
      {"GPT",
       {gpt(0), gpt(1)},
       LayoutMismatch{LayoutTest::first_is_mbr, 2},
       "the table is a GPT, expected an MBR table"},
      {"second from a GPT",
       {boot, gpt(1)},
       LayoutMismatch{LayoutTest::second_is_mbr, 2},
       "the second partition is a GPT entry, expected an MBR entry"},
      {"boot not bootable, before its type",
       {mbr(0, false, 0x0B), root},
       LayoutMismatch{LayoutTest::first_bootable, 2},
       "the first partition is not marked bootable"},
      {"boot FAT32 with CHS",
       {mbr(0, true, 0x0B), root},
       LayoutMismatch{LayoutTest::first_type, 2, 0x0B},
       "the first partition has type 0x0b, expected 0x0c (FAT32 with LBA addressing)"},
      {"boot FAT16 with LBA",
       {mbr(0, true, 0x0E), root},
       LayoutMismatch{LayoutTest::first_type, 2, 0x0E},
       "the first partition has type 0x0e, expected 0x0c (FAT32 with LBA addressing)"},
      {"root bootable, before its type",
       {boot, mbr(1, true, 0x07)},
       LayoutMismatch{LayoutTest::second_not_bootable, 2},
       "the second partition is marked bootable, expected it not to be"},
      {"root not Linux",
       {boot, mbr(1, false, 0x07)},
       LayoutMismatch{LayoutTest::second_type, 2, 0x07},
       "the second partition has type 0x07, expected 0x83 (Linux)"},
      {"root and boot swapped in table order",
       {mbr(0, false, 0x83), mbr(1, true, 0x0C)},
       LayoutMismatch{LayoutTest::first_bootable, 2},
       "the first partition is not marked bootable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = check_pi_layout(c.entries);
    if (!c.mismatch) {
      ASSERT_TRUE(layout.has_value());
      EXPECT_EQ(layout->boot, c.entries[0]);
      EXPECT_EQ(layout->root, c.entries[1]);
      continue;
    }
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error(), *c.mismatch);
    EXPECT_EQ(describe(layout.error()), c.description);
  }
}

// Positions and sizes that a mount would turn into lost data, on pairs of entries as the
// layout rule yields them; the image is 1 GiB unless the case says otherwise.
TEST(Placement, RefusesOnlyWhatAMountWouldDamage) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kImage = 1024 * kMiB;
  const auto at = [](std::uint64_t start, std::uint64_t length) {
    return PartitionEntry{0, start, length, Mbr{true, 0x0C}};
  };
  struct Case {
    const char* name;
    PartitionEntry partition, other;
    std::optional<std::uint64_t> image_size;
    std::optional<PlacementProblem> problem;  // none: it may be mounted
    const char* description = "";
  };
  const Case cases[] = {
      {"usual layout, boot", at(4 * kMiB, 256 * kMiB), at(260 * kMiB, 764 * kMiB), kImage,
       std::nullopt},
      {"usual layout, root, which ends with the image", at(260 * kMiB, 764 * kMiB),
       at(4 * kMiB, 256 * kMiB), kImage, std::nullopt},
      {"root before boot in the image, a gap between", at(600 * kMiB, 10 * kMiB),
       at(1 * kMiB, 100 * kMiB), kImage, std::nullopt},
      {"no length, alone", at(10 * kMiB, 0), at(20 * kMiB, kMiB), kImage, std::nullopt},
      {"image size unknown: the end is not checked", at(4 * kMiB, 2048 * kMiB),
       at(2052 * kMiB, kMiB), std::nullopt, std::nullopt},
      {"from sector 0, over the table", at(0, 8 * kMiB), at(8 * kMiB, kMiB), kImage,
       PlacementProblem{PlacementFault::covers_table, 0, 8 * kMiB},
       "the partition starts at byte 0, in sector 0, which holds the partition table: a file "
       "system there would overwrite the table"},
      {"no length at sector 0: the device still starts on the table", at(0, 0), at(kMiB, kMiB),
       kImage, PlacementProblem{PlacementFault::covers_table, 0, 1},
       "the partition starts at byte 0, in sector 0, which holds the partition table: a file "
       "system there would overwrite the table"},
      {"overlapping by one sector", at(kMiB, kMiB + 512), at(2 * kMiB, kMiB), kImage,
       PlacementProblem{PlacementFault::overlaps, kMiB, 2 * kMiB + 512, 2 * kMiB, 3 * kMiB},
       "the partition (bytes 1048576 to 2097663) overlaps the other partition (bytes 2097152 to "
       "3145727): writes through either would destroy the other's data"},
      {"inside the other", at(2 * kMiB, kMiB), at(kMiB, 8 * kMiB), kImage,
       PlacementProblem{PlacementFault::overlaps, 2 * kMiB, 3 * kMiB, kMiB, 9 * kMiB},
       "the partition (bytes 2097152 to 3145727) overlaps the other partition (bytes 1048576 to "
       "9437183): writes through either would destroy the other's data"},
      {"no length, at the other's start", at(kMiB, 0), at(kMiB, kMiB), kImage,
       PlacementProblem{PlacementFault::overlaps, kMiB, kMiB + 1, kMiB, 2 * kMiB},
       "the partition (bytes 1048576 to 1048576) overlaps the other partition (bytes 1048576 to "
       "2097151): writes through either would destroy the other's data"},
      {"adjacent, then the image's end", at(kMiB, kMiB), at(2 * kMiB, kMiB), 3 * kMiB,
       std::nullopt},
      {"ending one sector past the image", at(kMiB, kMiB), at(3 * kMiB, kMiB), 2 * kMiB - 512,
       PlacementProblem{PlacementFault::ends_past_end, kMiB, 2 * kMiB, 0, 0, 2 * kMiB - 512},
       "the image ends at byte 2096640, before the partition's end at byte 2097152: it is cut "
       "short (an interrupted download or copy?)"},
      {"starting at the image's end", at(2 * kMiB, kMiB), at(kMiB, kMiB), 2 * kMiB,
       PlacementProblem{PlacementFault::starts_past_end, 2 * kMiB, 3 * kMiB, 0, 0, 2 * kMiB},
       "the partition starts at byte 2097152, but the image has only 2097152 bytes: it is cut "
       "short (an interrupted download or copy?)"},
      {"the table before the overlap and the end", at(0, 4 * kMiB), at(512, 4 * kMiB), kMiB,
       PlacementProblem{PlacementFault::covers_table, 0, 4 * kMiB},
       "the partition starts at byte 0, in sector 0, which holds the partition table: a file "
       "system there would overwrite the table"},
      {"the overlap before the end", at(kMiB, 4 * kMiB), at(2 * kMiB, kMiB), 2 * kMiB,
       PlacementProblem{PlacementFault::overlaps, kMiB, 5 * kMiB, 2 * kMiB, 3 * kMiB},
       "the partition (bytes 1048576 to 5242879) overlaps the other partition (bytes 2097152 to "
       "3145727): writes through either would destroy the other's data"},
      {"largest MBR values: no wrap", at(0xFFFFFFFFULL * 512, 0xFFFFFFFFULL * 512), at(kMiB, kMiB),
       kImage,
       PlacementProblem{PlacementFault::starts_past_end, 0xFFFFFFFFULL * 512, 0xFFFFFFFFULL * 1024,
                        0, 0, kImage},
       "the partition starts at byte 2199023255040, but the image has only 1073741824 bytes: it "
       "is cut short (an interrupted download or copy?)"},
      {"an end past 2^64 does not wrap into an overlap", at(~std::uint64_t{0} - 512, 4096),
       at(kMiB, kMiB), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problem = check_placement(c.partition, c.other, c.image_size);
    EXPECT_EQ(problem, c.problem);
    if (problem && c.problem) {
      EXPECT_EQ(describe(*problem), c.description);
    }
  }
}

}  // namespace
}  // namespace kelvane
