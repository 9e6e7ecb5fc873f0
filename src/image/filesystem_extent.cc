#include "image/filesystem_extent.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "base/bytes.h"
#include "base/checked.h"
#include "image/ext_super_block.h"

namespace kelvane {

namespace {

// FAT's fields, from the start of the boot sector.
constexpr std::size_t kFatBytesPerSectorAt = 0x0B;     // le16
constexpr std::size_t kFatTotalSectors16At = 0x13;     // le16
constexpr std::size_t kFatTotalSectors32At = 0x20;     // le32, where the 16-bit field is 0
constexpr std::size_t kFatSectorsPerClusterAt = 0x0D;  // u8
constexpr std::size_t kFatReservedSectorsAt = 0x0E;    // le16
constexpr std::size_t kFatCountAt = 0x10;              // u8: how many copies of the FAT
constexpr std::size_t kFatRootEntriesAt = 0x11;        // le16: FAT12/16's root directory
constexpr std::size_t kFatSectorsPerFat16At = 0x16;    // le16: 0 on FAT32
constexpr std::size_t kFatFieldsEnd = 0x24;
constexpr std::uint64_t kFatDirectoryEntry = 32;    // bytes
constexpr std::uint64_t kFat12MostClusters = 4084;  // more make a FAT16

// ext's, from the start of the file system.
constexpr std::size_t kExtBlocksLowAt = kExtSuperBlock + 0x04;     // le32
constexpr std::size_t kExtLogBlockSizeAt = kExtSuperBlock + 0x18;  // le32: 1024 << it
constexpr std::size_t kExtBlocksHighAt = kExtSuperBlock + 0x150;   // le32, with the 64bit feature
constexpr std::uint32_t kExtIncompatible64Bit = 0x0080;
constexpr std::uint32_t kExtLargestLogBlockSize = 6;  // 64 KiB

// Which FAT the fields make, as the kernel's driver tells: no 16-bit FAT length is FAT32, and
// otherwise the count of clusters decides between FAT12 and FAT16. The type text, which no
// driver reads, decides nothing.
int fat_bits_of(std::span<const std::uint8_t> head, std::uint64_t sectors,
                std::uint16_t sector_size) {
  const std::uint64_t fat_length = le16(head, kFatSectorsPerFat16At);
  if (fat_length == 0) {
    return 32;
  }
  const std::uint64_t root_sectors =
      (le16(head, kFatRootEntriesAt) * kFatDirectoryEntry + sector_size - 1) / sector_size;
  const std::uint64_t meta =
      le16(head, kFatReservedSectorsAt) + head[kFatCountAt] * fat_length + root_sectors;
  const std::uint64_t per_cluster = std::max<std::uint64_t>(head[kFatSectorsPerClusterAt], 1);
  const std::uint64_t clusters = sectors > meta ? (sectors - meta) / per_cluster : 0;
  return clusters <= kFat12MostClusters ? 12 : 16;
}

}  // namespace

ClaimedExtent extent_of(std::uint64_t units, std::uint32_t unit_size, int fat_bits) {
  const std::uint64_t bytes = saturated_product(units, unit_size);
  return {units, unit_size, bytes, fat_bits};
}

std::optional<ClaimedExtent> fat_extent(std::span<const std::uint8_t> head) {
  if (head.size() < kFatFieldsEnd) {
    return std::nullopt;
  }
  const std::uint16_t sector_size = le16(head, kFatBytesPerSectorAt);
  std::uint64_t sectors = le16(head, kFatTotalSectors16At);
  if (sectors == 0) {
    sectors = le32(head, kFatTotalSectors32At);
  }
  constexpr std::uint16_t kSizes[] = {512, 1024, 2048, 4096};
  if (sectors == 0 ||
      std::find(std::begin(kSizes), std::end(kSizes), sector_size) == std::end(kSizes)) {
    return std::nullopt;
  }
  return extent_of(sectors, sector_size, fat_bits_of(head, sectors, sector_size));
}

std::optional<ClaimedExtent> ext_extent(std::span<const std::uint8_t> head) {
  if (head.size() < kExtSuperBlockEnd || !has_ext_magic(head)) {
    return std::nullopt;
  }
  const std::uint32_t log_block_size = le32(head, kExtLogBlockSizeAt);
  std::uint64_t blocks = le32(head, kExtBlocksLowAt);
  // Revision 0 has no feature fields: those bytes are 0 there.
  if ((le32(head, kExtIncompatibleAt) & kExtIncompatible64Bit) != 0) {
    blocks |= static_cast<std::uint64_t>(le32(head, kExtBlocksHighAt)) << 32;
  }
  if (blocks == 0 || log_block_size > kExtLargestLogBlockSize) {
    return std::nullopt;
  }
  return extent_of(blocks, 1024U << log_block_size, 0);
}

std::optional<ExtentProblem> check_extent(const ClaimedExtent& claim,
                                          const PartitionSpan& partition,
                                          const std::optional<PartitionSpan>& other,
                                          std::optional<std::uint64_t> image_size) {
  if (claim.bytes <= partition.length) {
    return std::nullopt;
  }
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end = partition.first_byte + partition.length;
  ExtentProblem problem;
  problem.claim = claim;
  problem.partition_length = partition.length;
  problem.claim_end =
      claim.bytes > kMost - partition.first_byte ? kMost : partition.first_byte + claim.bytes;
  // Bytes [end, claim_end) are what a mount would write over.
  problem.over_other = other && other->first_byte < problem.claim_end &&
                       other->first_byte + std::max<std::uint64_t>(other->length, 1) > end;
  const std::uint64_t reachable =
      image_size ? std::min(*image_size, problem.claim_end) : problem.claim_end;
  problem.bytes_after = reachable > end ? reachable - end : 0;
  if (image_size && problem.claim_end > *image_size) {
    problem.past_image_end = problem.claim_end - std::max(*image_size, end);
  }
  return problem;
}

}  // namespace kelvane
