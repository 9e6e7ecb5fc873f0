// Why a mount failed, in plain words: the texts of the "hint: " lines after "Failed to mount
// ... partition to: '...'".
#pragma once

#include <string>
#include <vector>

#include "mount/mount_failure.h"

namespace kelvane {

// One cause in plain words, with the command that mends it where there is one. Paths are as
// they came: the caller makes them printable.
[[nodiscard]] std::string describe(const MountCause& cause);

// Every cause of `failure`, one text a hint line, the main one first.
[[nodiscard]] std::vector<std::string> mount_hints(const MountFailure& failure);

}  // namespace kelvane
