// What a file system says of its own size, and whether that fits the partition it lies in: a
// file system that claims more bytes than its partition holds writes past the partition's end
// once it is mounted (the loop device has no size limit), over the other partition or whatever
// follows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "image/pi_layout.h"

namespace kelvane {

// The size a file system's super block gives itself.
struct ClaimedExtent {
  std::uint64_t units = 0;      // sectors (FAT) or blocks (ext); 0 when only bytes are known
  std::uint32_t unit_size = 0;  // bytes per sector or block; 0 when only bytes are known
  std::uint64_t bytes = 0;      // units times unit_size; UINT64_MAX for more than 64 bits hold
  int fat_bits = 0;             // 12, 16 or 32 for a FAT, as its fields make it; else 0

  friend bool operator==(const ClaimedExtent&, const ClaimedExtent&) = default;
};

// `units` of `unit_size` bytes (`fat_bits` for a FAT, else 0), their bytes saturated.
[[nodiscard]] ClaimedExtent extent_of(std::uint64_t units, std::uint32_t unit_size, int fat_bits);

// A FAT boot sector's total sectors (the 16-bit field, or the 32-bit one when that is 0) times
// its bytes per sector, at the start of `head`, which the prober found to be a FAT: the fields
// the driver reads, whatever the informational type text says (blank, or another type's);
// nothing when `head` ends inside the fields, or gives no sectors or a sector size FAT does not
// have (512, 1024, 2048, 4096).
[[nodiscard]] std::optional<ClaimedExtent> fat_extent(std::span<const std::uint8_t> head);

// An ext2/3/4 super block's block count (its high half too with the 64bit feature) times its
// block size (1024 shifted left by s_log_block_size, up to 64 KiB), at the start of `head`;
// nothing without an ext super block there, a block count of 0 or a block size beyond 64 KiB.
[[nodiscard]] std::optional<ClaimedExtent> ext_extent(std::span<const std::uint8_t> head);

// A file system that claims more than its partition, and what lies where it reaches.
struct ExtentProblem {
  ClaimedExtent claim;
  std::uint64_t partition_length = 0;
  std::uint64_t claim_end = 0;       // the image's byte where the claimed extent ends (saturated)
  bool over_other = false;           // it reaches into the image's other partition
  std::uint64_t bytes_after = 0;     // bytes of the image after the partition that it covers
  std::uint64_t past_image_end = 0;  // claimed bytes past the image's end (when its size is known)

  friend bool operator==(const ExtentProblem&, const ExtentProblem&) = default;
};

// Whether `claim`, made by the file system at the start of `partition`, fits it: a file system
// smaller than its partition is normal. `other` is the image's other partition, if any;
// `image_size` the image's bytes, when known.
[[nodiscard]] std::optional<ExtentProblem> check_extent(const ClaimedExtent& claim,
                                                        const PartitionSpan& partition,
                                                        const std::optional<PartitionSpan>& other,
                                                        std::optional<std::uint64_t> image_size);

}  // namespace kelvane
