// Mounting one partition of an image file on a directory through a loop device.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_identity.h"

namespace kelvane {

// The partition to mount, as the inspection of the image found it.
struct PartitionSource {
  std::string image_path;  // exactly as typed
  FileIdentity image;      // the file that was inspected: only that file is bound
  bool image_is_block_device = false;
  std::uint64_t first_byte = 0;
  std::uint64_t length = 0;  // only to explain a failure: the device has no size limit
  bool fat = false;          // its type says FAT, which the kernel mounts as vfat
};

// Why a mount failed, in plain words, one cause a line; none when nothing more is known.
struct MountFailure {
  std::vector<std::string> reasons;
};

// Binds the image to a free loop device from the partition's first byte to the end of
// the file (autoclear on) and mounts it on `target` with the first block-device type the
// kernel accepts. The mount and its binding stay in place; after a failed mount the
// device is unbound again. Nothing is bound when the target is no directory, when the
// file at the image path is no longer the one inspected, or when a loop device already
// holds the partition.
// Writes its own failure lines to standard error and ends the run (fatal stop)
// when the file-system list cannot be loaded or the device's path cannot be read.
[[nodiscard]] std::expected<void, MountFailure> mount_partition(const PartitionSource& partition,
                                                                std::string_view target);

}  // namespace kelvane
