// The mount table: where a file system is mounted, in this process's mount namespace or in
// another's, as /proc/PID/mountinfo tells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace kelvane
