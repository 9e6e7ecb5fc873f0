// The mount table: where a file system is mounted, in this process's mount namespace or in
// another's, as /proc/PID/mountinfo tells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kelvane {

// A place where a file system is mounted, in this process's mount namespace or another's.
struct MountPlace {
  std::string path;  // as the namespace's own processes see it
  int pid = 0;       // a process of that other namespace; 0 for this one
};

// Where the file system on the block device `device` (its st_rdev) is mounted, from the
// mountinfo of this process's mount namespace and, when it has no such mount, of every mount
// namespace that a process in /proc lives in: the first place found, or nothing.
[[nodiscard]] std::optional<MountPlace> find_mount(std::uint64_t device);

// One of the file systems mounted on a directory, one over the other.
struct StackedMount {
  int id = 0;                // the mount's id, as mountinfo numbers it
  std::uint64_t device = 0;  // its st_dev
};

// The directory `directory` (a descriptor of the directory itself, opened before anything was
// mounted on it) as this process's mountinfo tells: its path there and the mounts on it, the
// first one mounted on the directory first and the one on top, which an unmount of the path
// takes, last. The mounts are followed by the ids of the mounts they sit on, from the mount of
// the directory itself (its fdinfo's mnt_id) on, not by names alone.
struct MountStack {
  std::string path;
  std::vector<StackedMount> mounts;
};
[[nodiscard]] Result<MountStack> mounts_on(BorrowedFd directory);

}  // namespace kelvane
