// The directory a partition is mounted on, opened once before anything is bound.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "mount/mount_failure.h"

namespace kelvane {

struct MountTarget {
  explicit MountTarget(std::string typed) : path(std::move(typed)) {}

  std::string path;  // exactly as typed
  // For a directory inside a file system this run has just mounted: that file system's root
  // and the path below it, which is looked up there without following a symbolic link, so
  // that a link inside the image cannot send the mount elsewhere on this machine.
  const UniqueFd* inside = nullptr;
  std::string below;
};

// The target opened (O_PATH), so that the mount goes onto the directory opened, whatever is
// put at its path meanwhile. It is checked before anything is bound: mounting on anything but
// a directory fails only after the file system has been read, and ext4 has then already
// written its mount count and time into the image. Why not, when it is no directory to mount on.
[[nodiscard]] std::expected<UniqueFd, MountCause> open_target(const MountTarget& target);

}  // namespace kelvane
