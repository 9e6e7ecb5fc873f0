// What is mounted where, in this process's mount namespace. Whether a directory is a mount point,
// and which mount points lie under a folder, are told without the tool's own mountinfo reader
// (the kernel's STATX_ATTR_MOUNT_ROOT, and a reading of /proc/self/mountinfo of the tests' own):
// a fault of that reader cannot blind the tests' "nothing mounted" checks and clean-up with it.
// What a mount is (its type and source) comes through the tool's reader (proc/mountinfo.h),
// checked against the kernel's answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "proc/mountinfo.h"

namespace kelvane::testing_support {

// One mount: its point, type and source with the kernel's escapes (\040 for a space ...) undone.
using MountEntry = MountInfo;

// Whether `path` is the root of a mount, as the kernel says (statx's STATX_ATTR_MOUNT_ROOT; on
// a kernel that does not tell, a device other than its parent's).
bool is_mount_point(const std::filesystem::path& path);

// Mount points under `dir`, deepest first, read from /proc/self/mountinfo by the tests' own
// reading of its fifth field.
std::vector<std::string> mounts_under(const std::filesystem::path& dir);

// The topmost mount on `point`: none when the kernel says it is no mount point; the test fails
// when it is one and the tool's reader has no line for it.
std::optional<MountEntry> mount_at(const std::filesystem::path& point);

}  // namespace kelvane::testing_support
