// Mounting one partition of an image file on a directory through a loop device.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "image/opened_image.h"
#include "image/pi_layout.h"
#include "loop/loop_scan.h"
#include "mount/image_backing.h"
#include "mount/mount_failure.h"
#include "mount/mount_target.h"

namespace kelvane {

// The procedure's line for a mount refused before or after binding; the mount requests write
// it too when the directory inside the other partition's mount cannot be had.
inline constexpr std::string_view kMountingFailedLine = "Mounting partition failed";

// The partition to mount: where it lies in the image, and where the image's other partition
// lies, if there is one. A loop device that starts where the other one does holds that
// partition's file system, not this one's, though it reaches over this one's bytes.
struct PartitionPlace {
  PartitionSpan span;  // its length is what is probed and checked, and the device's size limit
                       // where what it holds tells no size of its own
  std::optional<PartitionSpan> other;
  std::string_view other_name;  // how the hints name the other partition ("root"); may be empty
};

// A partition mount_partition mounted.
struct MountedPartition {
  std::uint64_t device = 0;  // the loop device's number, the st_dev of the files on it
};

// Called once when another process has held the lock on /dev/loop-control for a second:
// who holds it (nothing when /proc/locks does not tell) and how long the procedure waits in
// all before it gives up.
using LockWaitNotice = std::function<void(const std::optional<ProcessName>& holder,
                                          std::chrono::seconds give_up_after)>;

// Binds the image to a free loop device from the partition's first byte to the end of
// the file (autoclear on) and mounts it on `target` with the first type the kernel accepts
// of those its super block leaves (FilesystemList::types_for). The mount and its binding stay in
// place; after a failed mount the device is unbound again. Nothing is bound when the partition
// lies where a mount would damage the image, when its file system claims more bytes than the
// partition holds, when the target is no directory, when the file at
// the image path is no longer the one inspected, when a process holds a lock on the image, or
// when another block device already holds the partition's bytes or cannot be told not to
// (`scan`, the run's one look at the loop devices, which this call brings up to date and tells
// of the device it binds). Writes its own failure lines to standard error ("Mounting partition
// failed", ...) and returns the causes, which the command driver words; ends the run (fatal
// stop) when the file-system list cannot be loaded or the device's path cannot be read. A mount
// the kernel refuses comes back with what the kernel logged about the device meanwhile. The
// loop device is bound to the inspected file itself, reopened for writing through its
// descriptor, never to whatever its path names now.
// `backing` is the run's one ImageBacking of `image`, shared by its partitions' mounts. Nothing
// is bound either while something else writes the image file (a process, a shared writable
// mapping, or the kernel says so and nothing in view explains it), and a binding is undone when
// something opened it for writing meanwhile; while the mount lasts, the image carries the
// lock that QEMU's image locking honours (kMountedMarkByte).
[[nodiscard]] std::expected<MountedPartition, MountFailure> mount_partition(
    const OpenedImage& image, ImageBacking& backing, const PartitionPlace& partition,
    const MountTarget& target, const LockWaitNotice& waiting, LoopScan& scan);

}  // namespace kelvane
