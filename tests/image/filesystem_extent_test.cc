// What a FAT boot sector and an ext super block say of their file system's size, read from
// small hand-made heads, and whether that fits the partition: one table each.
#include "image/filesystem_extent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "support/bytes.h"

namespace kelvane {
namespace {

using testing_support::put_le;

// A FAT boot sector: a jump, `type` where FAT32 (or FAT12/16) keeps its type text, and the
// sector size and both total-sector fields.
std::vector<std::uint8_t> fat_head(std::string_view type, std::uint64_t sector_size,
                                   std::uint64_t sectors16, std::uint64_t sectors32) {
  std::vector<std::uint8_t> head(512);
  head[0] = 0xEB;
  const std::size_t text_at = type == "FAT32" ? 0x52 : 0x36;
  std::copy(type.begin(), type.end(), head.begin() + static_cast<std::ptrdiff_t>(text_at));
  put_le(head, 0x0B, sector_size, 2);
  put_le(head, 0x13, sectors16, 2);
  put_le(head, 0x20, sectors32, 4);
  return head;
}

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
  std::vector<std::uint8_t> cut = fat_head("FAT32", 512, 0, 196608);
  cut.resize(0x23);
  const ExtentCase cases[] = {
      {"FAT32, 32-bit count", fat_head("FAT32", 512, 0, 196608),
       ClaimedExtent{196608, 512, 100663296, 32}},
      {"FAT16, 16-bit count", fat_head("FAT16", 512, 20000, 0),
       ClaimedExtent{20000, 512, 10240000, 16}},
      {"FAT12, 4096-byte sectors", fat_head("FAT12", 4096, 2000, 0),
       ClaimedExtent{2000, 4096, 8192000, 12}},
      {"the 16-bit count wins over the 32-bit one", fat_head("FAT16", 512, 100, 999999),
       ClaimedExtent{100, 512, 51200, 16}},
      {"no sectors", fat_head("FAT32", 512, 0, 0), std::nullopt},
      {"a sector size FAT has not", fat_head("FAT32", 520, 0, 196608), std::nullopt},
      {"no sector size", fat_head("FAT32", 0, 0, 196608), std::nullopt},
      {"no FAT boot sector", fat_head("NTFS ", 512, 0, 196608), std::nullopt},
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
