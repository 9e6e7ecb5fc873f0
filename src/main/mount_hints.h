// Why a mount failed, in plain words: the texts of the "hint: " lines after "Failed to mount
// ... partition to: '...'".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mount/mount_failure.h"

namespace kelvane {

// The line said while another process holds the lock on /dev/loop-control: `holder`, or
// another process when /proc/locks does not tell.
[[nodiscard]] std::string lock_wait_line(const std::optional<ProcessName>& holder,
                                         std::chrono::seconds give_up_after);

// Where a partition lies that a mount would damage the image, in plain words with the bytes
// concerned.
[[nodiscard]] std::string describe(const PlacementProblem& problem);

// One cause in plain words, with the command that mends it where there is one. Paths are as
// they came: the caller makes them printable.
[[nodiscard]] std::string describe(const MountCause& cause);

// Every cause of `failure`, one text a hint line, the main one first.
[[nodiscard]] std::vector<std::string> mount_hints(const MountFailure& failure);

}  // namespace kelvane
