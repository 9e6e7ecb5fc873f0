// What /proc/self/mountinfo says is mounted where, in this process's mount namespace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::testing_support {

// One line of mountinfo: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS ... - TYPE SOURCE ...",
// its paths with the kernel's octal escapes (\040 for a space ...) undone.
struct MountEntry {
  std::string point;
  std::string type;
  std::string source;
};

// The lines of a mountinfo text, in its order (the later of two mounts on one point is on
// top); lines that do not have the fields are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mounts of this process now.
std::vector<MountEntry> current_mounts();

// Mount points under `dir`, deepest first.
std::vector<std::string> mounts_under(const std::filesystem::path& dir);

// The topmost mount on `point`.
std::optional<MountEntry> mount_at(const std::filesystem::path& point);

}  // namespace kelvane::testing_support
