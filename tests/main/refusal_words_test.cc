// The words of a failed layout test and of a partition that a mount would damage.
#include <gtest/gtest.h>

#include "image/pi_layout.h"
#include "main/image_hints.h"
#include "main/mount_hints.h"

namespace kelvane {
namespace {

// A row gives the failed test, the number of partitions found and, for the two type tests, the
// type byte that was read. The counts 0, 1 and 3 pin the plural: only 1 gives "partition". The
// type byte is written as two lower-case hex digits, so 0x0B must come out as 0x0b.
TEST(RefusalWords, NameTheFailedLayoutTestAndWhatItSaw) {
  const struct {
    LayoutMismatch mismatch;
    const char* words;
  } cases[] = {
      {{LayoutTest::partition_count, 0}, "found 0 partitions, expected 2"},
      {{LayoutTest::partition_count, 1}, "found 1 partition, expected 2"},
      {{LayoutTest::partition_count, 3}, "found 3 partitions, expected 2"},
      {{LayoutTest::first_is_mbr, 2}, "the table is a GPT, expected an MBR table"},
      {{LayoutTest::second_is_mbr, 2},
       "the second partition is a GPT entry, expected an MBR entry"},
      {{LayoutTest::first_bootable, 2}, "the first partition is not marked bootable"},
      {{LayoutTest::first_type, 2, 0x0B},
       "the first partition has type 0x0b, expected 0x0c (FAT32 with LBA addressing)"},
      {{LayoutTest::first_type, 2, 0x0E},
       "the first partition has type 0x0e, expected 0x0c (FAT32 with LBA addressing)"},
      {{LayoutTest::second_not_bootable, 2},
       "the second partition is marked bootable, expected it not to be"},
      {{LayoutTest::second_type, 2, 0x07},
       "the second partition has type 0x07, expected 0x83 (Linux)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.mismatch), c.words);
  }
}

TEST(RefusalWords, ShowTheBytesOfAPartitionThatAMountWouldDamage) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr const char* kTable =
      "the partition starts at byte 0, in sector 0, which holds the partition table: a file "
      "system there would overwrite the table";
  const struct {
    PlacementProblem problem;
    const char* words;
  } cases[] = {
      {{PlacementFault::covers_table, 0, 8 * kMiB}, kTable},
      {{PlacementFault::covers_table, 0, 1}, kTable},
      {{PlacementFault::overlaps, kMiB, 2 * kMiB + 512, 2 * kMiB, 3 * kMiB},
       "the partition (bytes 1048576 to 2097663) overlaps the other partition (bytes 2097152 to "
       "3145727): writes through either would destroy the other's data"},
      {{PlacementFault::overlaps, kMiB, kMiB + 1, kMiB, 2 * kMiB},
       "the partition (bytes 1048576 to 1048576) overlaps the other partition (bytes 1048576 to "
       "2097151): writes through either would destroy the other's data"},
      {{PlacementFault::ends_past_end, kMiB, 2 * kMiB, 0, 0, 2 * kMiB - 512},
       "the image ends at byte 2096640, before the partition's end at byte 2097152: it is cut "
       "short (an interrupted download or copy?)"},
      {{PlacementFault::starts_past_end, 2 * kMiB, 3 * kMiB, 0, 0, 2 * kMiB},
       "the partition starts at byte 2097152, but the image has only 2097152 bytes: it is cut "
       "short (an interrupted download or copy?)"},
      {{PlacementFault::starts_past_end, 0xFFFFFFFFULL * 512, 0xFFFFFFFFULL * 1024, 0, 0,
        1024 * kMiB},
       "the partition starts at byte 2199023255040, but the image has only 1073741824 bytes: it "
       "is cut short (an interrupted download or copy?)"},
      {{PlacementFault::empty, 20 * kMiB, 20 * kMiB + 1},
       "the partition at byte 20971520 has a length of 0 in the partition table: it holds no "
       "bytes to mount, and a device over it would reach to the image's end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.problem), c.words);
  }
}

}  // namespace
}  // namespace kelvane
