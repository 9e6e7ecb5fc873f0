#include "image/pi_layout.h"

#include <gtest/gtest.h>

#include "table_builder.h"

namespace kelvane {
namespace {

// The second and third values depend on the index only so that entries differ: index 0 gives 1024
// and 0, index 1 gives 2048 and 512. A layout that mixed up boot and root would then fail the
// comparisons below.
PartitionEntry mbr(std::uint64_t index, bool bootable, std::uint8_t type) {
  return {index, 1024 * (index + 1), 512 * index, Mbr{bootable, type}};
}
// The Gpt part stays empty because these entries are refused for their kind alone.
PartitionEntry gpt(std::uint64_t index) { return {index, 1024, 512, Gpt{}}; }

TEST(PiLayout, AppliesTheTestsInOrder) {
  struct Case {
    const char* name;
    Entries entries;
    std::optional<LayoutMismatch> mismatch;  // none: accepted
  };
  const PartitionEntry boot = mbr(0, true, 0x0C);
  const PartitionEntry root = mbr(1, false, 0x83);
  const Case cases[] = {
      {"pi layout", {boot, root}, std::nullopt},
      {"any two slots, any position or size",
       {{1, 1 << 30, 0, Mbr{true, 0x0C}}, {3, 0, 1 << 30, Mbr{false, 0x83}}},
       std::nullopt},
      {"empty", {}, LayoutMismatch{LayoutTest::partition_count, 0}},
      {"one", {boot}, LayoutMismatch{LayoutTest::partition_count, 1}},
      {"three, first two right",
       {boot, root, mbr(2, false, 0x83)},
       LayoutMismatch{LayoutTest::partition_count, 3}},
      {"GPT", {gpt(0), gpt(1)}, LayoutMismatch{LayoutTest::first_is_mbr, 2}},
      {"second from a GPT", {boot, gpt(1)}, LayoutMismatch{LayoutTest::second_is_mbr, 2}},
      {"boot not bootable, before its type",
       {mbr(0, false, 0x0B), root},
       LayoutMismatch{LayoutTest::first_bootable, 2}},
      {"boot FAT32 with CHS",
       {mbr(0, true, 0x0B), root},
       LayoutMismatch{LayoutTest::first_type, 2, 0x0B}},
      {"boot FAT16 with LBA",
       {mbr(0, true, 0x0E), root},
       LayoutMismatch{LayoutTest::first_type, 2, 0x0E}},
      {"root bootable, before its type",
       {boot, mbr(1, true, 0x07)},
       LayoutMismatch{LayoutTest::second_not_bootable, 2}},
      {"root not Linux",
       {boot, mbr(1, false, 0x07)},
       LayoutMismatch{LayoutTest::second_type, 2, 0x07}},
      {"root and boot swapped in table order",
       {mbr(0, false, 0x83), mbr(1, true, 0x0C)},
       LayoutMismatch{LayoutTest::first_bootable, 2}},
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
  }
}

// Positions and sizes that a mount would turn into lost data; the image is 1 GiB unless the case
// says otherwise.
TEST(Placement, RefusesOnlyWhatAMountWouldDamage) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kImage = 1024 * kMiB;
  const auto at = [](std::uint64_t start, std::uint64_t length) {
    return PartitionSpan{start, length};
  };
  struct Case {
    const char* name;
    PartitionSpan partition;
    std::optional<PartitionSpan> other;
    std::optional<std::uint64_t> image_size;
    std::optional<PlacementProblem> problem;  // none: it may be mounted
  };
  const Case cases[] = {
      {"usual layout, boot", at(4 * kMiB, 256 * kMiB), at(260 * kMiB, 764 * kMiB), kImage,
       std::nullopt},
      {"usual layout, root, which ends with the image", at(260 * kMiB, 764 * kMiB),
       at(4 * kMiB, 256 * kMiB), kImage, std::nullopt},
      {"root before boot in the image, a gap between", at(600 * kMiB, 10 * kMiB),
       at(1 * kMiB, 100 * kMiB), kImage, std::nullopt},
      {"no other partition: only the table and the end", at(kMiB, kMiB), std::nullopt, kImage,
       std::nullopt},
      {"no length, alone: no bytes to bound a device by", at(10 * kMiB, 0), at(20 * kMiB, kMiB),
       kImage, PlacementProblem{PlacementFault::empty, 10 * kMiB, 10 * kMiB + 1}},
      {"one sector, alone", at(10 * kMiB, 512), at(20 * kMiB, kMiB), kImage, std::nullopt},
      {"image size unknown: the end is not checked", at(4 * kMiB, 2048 * kMiB),
       at(2052 * kMiB, kMiB), std::nullopt, std::nullopt},
      {"from sector 0, over the table", at(0, 8 * kMiB), at(8 * kMiB, kMiB), kImage,
       PlacementProblem{PlacementFault::covers_table, 0, 8 * kMiB}},
      {"no length at sector 0: the device still starts on the table", at(0, 0), at(kMiB, kMiB),
       kImage, PlacementProblem{PlacementFault::covers_table, 0, 1}},
      {"overlapping by one sector", at(kMiB, kMiB + 512), at(2 * kMiB, kMiB), kImage,
       PlacementProblem{PlacementFault::overlaps, kMiB, 2 * kMiB + 512, 2 * kMiB, 3 * kMiB}},
      {"inside the other", at(2 * kMiB, kMiB), at(kMiB, 8 * kMiB), kImage,
       PlacementProblem{PlacementFault::overlaps, 2 * kMiB, 3 * kMiB, kMiB, 9 * kMiB}},
      {"no length, at the other's start", at(kMiB, 0), at(kMiB, kMiB), kImage,
       PlacementProblem{PlacementFault::overlaps, kMiB, kMiB + 1, kMiB, 2 * kMiB}},
      {"adjacent, then the image's end", at(kMiB, kMiB), at(2 * kMiB, kMiB), 3 * kMiB,
       std::nullopt},
      {"ending one sector past the image", at(kMiB, kMiB), at(3 * kMiB, kMiB), 2 * kMiB - 512,
       PlacementProblem{PlacementFault::ends_past_end, kMiB, 2 * kMiB, 0, 0, 2 * kMiB - 512}},
      {"starting at the image's end", at(2 * kMiB, kMiB), at(kMiB, kMiB), 2 * kMiB,
       PlacementProblem{PlacementFault::starts_past_end, 2 * kMiB, 3 * kMiB, 0, 0, 2 * kMiB}},
      {"the table before the overlap and the end", at(0, 4 * kMiB), at(512, 4 * kMiB), kMiB,
       PlacementProblem{PlacementFault::covers_table, 0, 4 * kMiB}},
      {"the overlap before the end", at(kMiB, 4 * kMiB), at(2 * kMiB, kMiB), 2 * kMiB,
       PlacementProblem{PlacementFault::overlaps, kMiB, 5 * kMiB, 2 * kMiB, 3 * kMiB}},
      {"largest MBR values: no wrap", at(0xFFFFFFFFULL * 512, 0xFFFFFFFFULL * 512), at(kMiB, kMiB),
       kImage,
       PlacementProblem{PlacementFault::starts_past_end, 0xFFFFFFFFULL * 512, 0xFFFFFFFFULL * 1024,
                        0, 0, kImage}},
      {"an end past 2^64 does not wrap into an overlap", at(~std::uint64_t{0} - 512, 4096),
       at(kMiB, kMiB), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problem = check_placement(c.partition, c.other, c.image_size);
    EXPECT_EQ(problem, c.problem);
  }
}

}  // namespace
}  // namespace kelvane
