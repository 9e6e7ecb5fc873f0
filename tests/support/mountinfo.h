// What /proc/self/mountinfo says is mounted where, in this process's mount namespace, as the
// tool's own reader (proc/mountinfo.h) reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "proc/mountinfo.h"

namespace kelvane::testing_support {

// One mount: its point, type and source with the kernel's escapes (\040 for a space ...) undone.
using MountEntry = MountInfo;

// The mounts of this process now, in mountinfo's order (the later of two on one point is on top).
std::vector<MountEntry> current_mounts();

// Mount points under `dir`, deepest first.
std::vector<std::string> mounts_under(const std::filesystem::path& dir);

// The topmost mount on `point`.
std::optional<MountEntry> mount_at(const std::filesystem::path& point);

}  // namespace kelvane::testing_support
