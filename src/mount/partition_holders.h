// Who else reads and writes the bytes of a partition: the block devices over the same bytes of
// the same file, whichever way they reach it (a loop device at any offset, a partition of one,
// a loop device stacked on another, a card's own partitions).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_identity.h"

namespace kelvane {

// A stretch of bytes of what lies at the bottom of a stack of block devices: a regular file,
// or a whole disk that is neither a loop device nor a partition.
struct BottomBytes {
  bool disk = false;
  FileIdentity file;              // the regular file, when not a disk
  std::uint64_t disk_number = 0;  // the disk's st_rdev, when a disk
  std::uint64_t first = 0;
  std::optional<std::uint64_t> end;  // one past the last byte; nothing: to the end
  std::string name;  // the file's name as last seen, to tell which devices may be on it
  std::vector<std::uint64_t> through;  // the devices passed on the way down, from the top

  [[nodiscard]] bool same_bottom(const BottomBytes& other) const {
    return disk == other.disk && (disk ? disk_number == other.disk_number : file == other.file);
  }
  [[nodiscard]] bool overlaps(const BottomBytes& other) const;
};

// The bytes that `length` bytes from `first` of the open file at `path`, whose status is
// `status`, are at the bottom of its stack of devices. An error when a device in the stack
// cannot be asked.
[[nodiscard]] Result<BottomBytes> bottom_of(const struct stat& status, std::string_view path,
                                            std::uint64_t first, std::uint64_t length);

// A block device over some of the same bytes.
struct Holder {
  std::string path;          // /dev/loop3, /dev/loop3p2
  std::uint64_t number = 0;  // st_rdev
  BottomBytes bytes;
  // Where the loop device it is (or it is a partition of) begins at the bottom: a partition
  // that partx added stays listed after its device is bound again elsewhere.
  std::uint64_t device_first = 0;
  bool in_use = false;  // mounted, opened exclusively or held by another device
  std::string folder;   // its folder in /sys; empty without /sys
};

// Whether the kernel frees the holder's loop device (a partition's: its device) when its last
// opener lets go, and its disk sequence number, which tells which of two devices came first.
// Read from /sys when asked: most holders are never asked.
[[nodiscard]] bool frees_itself(const Holder& holder);
[[nodiscard]] std::optional<std::uint64_t> sequence_of(const Holder& holder);

// Every loop device, and every partition of one, over some of the bytes of `bytes`, but those
// whose numbers are in `except`. Devices are first told apart by what /sys shows of them
// (their backing file's name and, where that leads to a file here, the file), so that only
// those that may be on the same file are asked anything. Whether a device is in use is not
// asked of those that start where one of `not_asked_from` does (another partition's device,
// which reaches over these bytes without using them). Fails closed: an error when a device
// that may be on the file cannot be asked, or when no device at all can be looked at (no /sys
// and no /dev/loopN).
[[nodiscard]] Result<std::vector<Holder>> holders_of(
    const BottomBytes& bytes, const std::vector<std::uint64_t>& except,
    const std::vector<std::uint64_t>& not_asked_from = {});

}  // namespace kelvane
