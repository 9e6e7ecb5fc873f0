// What a FAT boot sector and an ext super block say of their file system's size, read from
// small hand-made heads, and whether that fits the partition: one table each.
#include "image/filesystem_extent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"

namespace kelvane {
namespace {

using testing_support::put_le;

// A FAT boot sector's fields that the driver reads: the sector size and both total-sector
// counts, the sectors per cluster, the reserved sectors, the copies of the FAT, the root
// directory's entries and the 16-bit FAT length (0 on FAT32). Its type text is `text`, where
// FAT32 keeps it (0x52) or FAT12/16 (0x36), or none.
struct FatFields {
  std::uint64_t sector_size = 512;
  std::uint64_t sectors16 = 0;
  std::uint64_t sectors32 = 0;
  std::uint64_t per_cluster = 1;
  std::uint64_t reserved = 32;
  std::uint64_t fats = 2;
  std::uint64_t root_entries = 0;
  std::uint64_t fat_length = 0;
  std::string_view text;
  std::size_t text_at = 0x52;
};

std::vector<std::uint8_t> fat_head(const FatFields& f) {
  std::vector<std::uint8_t> head(512);
  head[0] = 0xEB;
  std::copy(f.text.begin(), f.text.end(), head.begin() + static_cast<std::ptrdiff_t>(f.text_at));
  put_le(head, 0x0B, f.sector_size, 2);
  put_le(head, 0x0D, f.per_cluster, 1);
  put_le(head, 0x0E, f.reserved, 2);
  put_le(head, 0x10, f.fats, 1);
  put_le(head, 0x11, f.root_entries, 2);
  put_le(head, 0x13, f.sectors16, 2);
  put_le(head, 0x16, f.fat_length, 2);
  put_le(head, 0x20, f.sectors32, 4);
  return head;
}

// FAT32 as mkfs.vfat makes it over 96 MiB, its type text as `text` (blank: spaces).
std::vector<std::uint8_t> fat32_head(std::string_view text = "FAT32   ") {
  FatFields fields;
  fields.sectors32 = 196608;
  fields.text = text;
  return fat_head(fields);
}

// FAT16 over 10000 KiB: 2 sectors a cluster, 512 root entries, FATs of 20 sectors.
constexpr FatFields kFat16{.sectors16 = 20000,
                           .per_cluster = 4,
                           .reserved = 4,
                           .root_entries = 512,
                           .fat_length = 20,
                           .text = "FAT16   ",
                           .text_at = 0x36};

// An ext super block 1024 bytes into the head: magic, revision 1, the incompatible features,
// the block count's low and high halves and the block size's shift.
std::vector<std::uint8_t> ext_head(std::uint64_t low, std::uint64_t high, std::uint64_t log_size,
                                   std::uint64_t incompatible) {
  std::vector<std::uint8_t> head(2048);
  put_le(head, 1024 + 0x38, 0xEF53, 2);
  put_le(head, 1024 + 0x4C, 1, 4);
  put_le(head, 1024 + 0x60, incompatible, 4);
  put_le(head, 1024 + 0x04, low, 4);
  put_le(head, 1024 + 0x18, log_size, 4);
  put_le(head, 1024 + 0x150, high, 4);
  return head;
}

struct ExtentCase {
  const char* name;
  std::vector<std::uint8_t> head;
  std::optional<ClaimedExtent> extent;
};

TEST(FilesystemExtent, FatBootSectorsClaimTheirSectorsTimesTheirSize) {
  std::vector<std::uint8_t> cut = fat32_head();
  cut.resize(0x23);
  FatFields fat12 = kFat16;
  fat12.sectors16 = 4084 * 4 + 4 + 40 + 32;  // 4084 clusters after the FATs and root
  fat12.text = "FAT12   ";
  FatFields fat16_from_clusters = fat12;
  fat16_from_clusters.sectors16 += 4;  // one cluster more
  fat16_from_clusters.text = "FAT12   ";
  FatFields big_sectors = kFat16;
  big_sectors.sector_size = 4096;
  big_sectors.sectors16 = 2000;
  FatFields wins = kFat16;
  wins.sectors16 = 100;
  wins.sectors32 = 999999;
  FatFields no_sectors = kFat16;
  no_sectors.sectors16 = 0;
  FatFields odd_size = kFat16;
  odd_size.sector_size = 520;
  FatFields no_size = kFat16;
  no_size.sector_size = 0;
  const ExtentCase cases[] = {
      {"FAT32, 32-bit count", fat32_head(), ClaimedExtent{196608, 512, 100663296, 32}},
      {"FAT32 with its type text blank", fat32_head("        "),
       ClaimedExtent{196608, 512, 100663296, 32}},
      {"FAT32 whose type text says FAT16", fat32_head("FAT16   "),
       ClaimedExtent{196608, 512, 100663296, 32}},
      {"FAT16, 16-bit count", fat_head(kFat16), ClaimedExtent{20000, 512, 10240000, 16}},
      {"FAT12 by its clusters, whatever its text", fat_head(fat12),
       ClaimedExtent{fat12.sectors16, 512, fat12.sectors16 * 512, 12}},
      {"one cluster more is FAT16, whatever its text", fat_head(fat16_from_clusters),
       ClaimedExtent{fat16_from_clusters.sectors16, 512, fat16_from_clusters.sectors16 * 512, 16}},
      {"4096-byte sectors", fat_head(big_sectors), ClaimedExtent{2000, 4096, 8192000, 12}},
      {"the 16-bit count wins over the 32-bit one", fat_head(wins),
       ClaimedExtent{100, 512, 51200, 12}},
      {"no sectors", fat_head(no_sectors), std::nullopt},
      {"a sector size FAT has not", fat_head(odd_size), std::nullopt},
      {"no sector size", fat_head(no_size), std::nullopt},
      {"ends inside the 32-bit count", cut, std::nullopt},
  };
  for (const ExtentCase& c : cases) {
    EXPECT_EQ(fat_extent(c.head), c.extent) << c.name;
  }
}

TEST(FilesystemExtent, ExtSuperBlocksClaimTheirBlocksTimesTheirSize) {
  constexpr std::uint64_t k64Bit = 0x80;
  std::vector<std::uint8_t> no_magic = ext_head(81920, 0, 0, 0);
  no_magic[1024 + 0x38] = 0;
  std::vector<std::uint8_t> cut = ext_head(81920, 0, 0, 0);
  cut.resize(2047);
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const ExtentCase cases[] = {
      {"1 KiB blocks", ext_head(81920, 0, 0, 0), ClaimedExtent{81920, 1024, 83886080, 0}},
      {"4 KiB blocks", ext_head(16384, 0, 2, 0), ClaimedExtent{16384, 4096, 67108864, 0}},
      {"64bit: the high half counts", ext_head(1, 2, 2, k64Bit),
       ClaimedExtent{0x200000001, 4096, 0x200000001ULL * 4096, 0}},
      {"without 64bit the high half is no count", ext_head(1, 2, 2, 0),
       ClaimedExtent{1, 4096, 4096, 0}},
      {"more than 64 bits of bytes saturate", ext_head(0xFFFFFFFF, 0xFFFFFFFF, 6, k64Bit),
       ClaimedExtent{kMost, 65536, kMost, 0}},
      {"64 KiB blocks", ext_head(10, 0, 6, 0), ClaimedExtent{10, 65536, 655360, 0}},
      {"a block size beyond 64 KiB", ext_head(10, 0, 7, 0), std::nullopt},
      {"no blocks", ext_head(0, 0, 0, 0), std::nullopt},
      {"no magic", no_magic, std::nullopt},
      {"ends inside the super block", cut, std::nullopt},
  };
  for (const ExtentCase& c : cases) {
    EXPECT_EQ(ext_extent(c.head), c.extent) << c.name;
  }
}

// A claim against a partition of 64 MiB from 4 MiB, with root from 68 MiB (64 MiB long) as the
// other partition, or none, in images of various sizes.
TEST(FilesystemExtent, AClaimPastThePartitionIsAProblemWithWhatItReaches) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const PartitionSpan boot{4 * kMiB, 64 * kMiB};
  const PartitionSpan root{68 * kMiB, 64 * kMiB};
  const auto claim = [](std::uint64_t bytes) { return ClaimedExtent{bytes / 512, 512, bytes, 32}; };
  struct Case {
    const char* name;
    std::uint64_t claimed;
    PartitionSpan partition;
    std::optional<PartitionSpan> other;
    std::optional<std::uint64_t> image_size;
    std::optional<ExtentProblem> problem;
  };
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"smaller than its partition", 32 * kMiB, boot, root, 132 * kMiB, std::nullopt},
      {"exactly its partition", 64 * kMiB, boot, root, 132 * kMiB, std::nullopt},
      {"one sector more: over the other partition", 64 * kMiB + 512, boot, root, 132 * kMiB,
       ExtentProblem{claim(64 * kMiB + 512), 64 * kMiB, 68 * kMiB + 512, true, 512, 0}},
      {"boot over root", 96 * kMiB, boot, root, 132 * kMiB,
       ExtentProblem{claim(96 * kMiB), 64 * kMiB, 100 * kMiB, true, 32 * kMiB, 0}},
      {"root over the bytes after it", 80 * kMiB, root, boot, 196 * kMiB,
       ExtentProblem{claim(80 * kMiB), 64 * kMiB, 148 * kMiB, false, 16 * kMiB, 0}},
      {"root past the image's end, which is its own", 80 * kMiB, root, boot, 132 * kMiB,
       ExtentProblem{claim(80 * kMiB), 64 * kMiB, 148 * kMiB, false, 0, 16 * kMiB}},
      {"root over bytes after it and past the image's end", 80 * kMiB, root, boot, 140 * kMiB,
       ExtentProblem{claim(80 * kMiB), 64 * kMiB, 148 * kMiB, false, 8 * kMiB, 8 * kMiB}},
      {"the image's size unknown", 80 * kMiB, root, std::nullopt, std::nullopt,
       ExtentProblem{claim(80 * kMiB), 64 * kMiB, 148 * kMiB, false, 16 * kMiB, 0}},
      {"a gap before the other partition, not reached", 66 * kMiB, boot,
       PartitionSpan{72 * kMiB, 8 * kMiB}, 80 * kMiB,
       ExtentProblem{claim(66 * kMiB), 64 * kMiB, 70 * kMiB, false, 2 * kMiB, 0}},
      {"the end saturates", kMost, root, std::nullopt, 132 * kMiB,
       ExtentProblem{claim(kMost), 64 * kMiB, kMost, false, 0, kMost - 132 * kMiB}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_extent(claim(c.claimed), c.partition, c.other, c.image_size), c.problem)
        << c.name;
  }
}

}  // namespace
}  // namespace kelvane
