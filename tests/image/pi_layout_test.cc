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

}  // namespace
}  // namespace kelvane
