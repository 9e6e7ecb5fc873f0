// Mounting one partition of an image file on a directory through a loop device.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_identity.h"
#include "base/unique_fd.h"
#include "mount/loop_scan.h"
#include "mount/mount_failure.h"

namespace kelvane {

// Where a partition lies in the image.
struct PartitionSpan {
  std::uint64_t first_byte = 0;
  std::uint64_t length = 0;
};

// The partition to mount, as the inspection of the image found it.
struct PartitionSource {
  std::string image_path;  // exactly as typed
  FileIdentity image;      // the file that was inspected: only that file is bound
  bool image_is_block_device = false;
  // The image's other partitions: a loop device that starts where one of them does holds
  // that partition's file system, not this one's, though it reaches over this one's bytes.
  std::vector<PartitionSpan> others;
  std::uint64_t first_byte = 0;
  std::uint64_t length = 0;  // what is probed, and what explains a failure: the device itself
                             // has no size limit
};

// The directory to mount on.
struct MountTarget {
  explicit MountTarget(std::string typed) : path(std::move(typed)) {}

  std::string path;  // exactly as typed
  // For a directory inside a file system this run has just mounted: that file system's root
  // and the path below it, which is looked up there without following a symbolic link, so
  // that a link inside the image cannot send the mount elsewhere on this machine.
  const UniqueFd* inside = nullptr;
  std::string below;
};

// A partition mount_partition mounted.
struct MountedPartition {
  std::uint64_t device = 0;  // the loop device's number, the st_dev of the files on it
};

// Called once when another process has held the lock on /dev/loop-control for a second:
// who holds it ("process 123 (kelvane)", or "another process") and how long the procedure
// waits in all before it gives up.
using LockWaitNotice =
    std::function<void(const std::string& holder, std::chrono::seconds give_up_after)>;

// Binds the image to a free loop device from the partition's first byte to the end of
// the file (autoclear on) and mounts it on `target` with the first type the kernel accepts
// of those its super block leaves (FilesystemList::types_for). The mount and its binding stay in
// place; after a failed mount the device is unbound again. Nothing is bound when the target is no
// directory, when the file at the image path is no longer the one inspected, when a process
// holds a lock on the image, or when another block device already holds the partition's bytes
// or cannot be told not to (`scan`, the run's one look at the loop devices, which this call
// brings up to date and tells of the device it binds). Writes its own failure line to standard
// error ("Mounting partition failed", ...) and returns the causes, which the command driver
// words; ends the run (fatal stop) when the file-system list cannot be loaded or the device's
// path cannot be read. `image` is the descriptor the inspection read (any access mode): the loop
// device is bound to that file, reopened for writing through /proc/self/fd, never to whatever
// its path names now.
[[nodiscard]] std::expected<MountedPartition, MountFailure> mount_partition(
    const UniqueFd& image, const PartitionSource& partition, const MountTarget& target,
    const LockWaitNotice& waiting, LoopScan& scan);

}  // namespace kelvane
