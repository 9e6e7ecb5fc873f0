#include "support/mountinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <sstream>

#include "support/files.h"

namespace kelvane::testing_support {

bool is_mount_point(const std::filesystem::path& path) {
  struct statx here {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &here) != 0) {
    return false;
  }
  if ((here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat self {};
  struct stat parent {};
  return ::stat(path.c_str(), &self) == 0 && ::stat((path / "..").c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

namespace {

// A mountinfo field with the kernel's octal escapes (\040, \011, \012, \134) undone.
std::string unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        text.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    text.push_back(field[i]);
  }
  return text;
}

}  // namespace

std::vector<std::string> mounts_under(const std::filesystem::path& dir) {
  std::vector<std::string> points;
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    // ID PARENT MAJOR:MINOR ROOT POINT ...
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    const std::string point = unescaped(field);
    if (point.starts_with(dir.string() + "/")) {
      points.push_back(point);
    }
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return points;
}

std::optional<MountEntry> mount_at(const std::filesystem::path& point) {
  if (!is_mount_point(point)) {
    return std::nullopt;
  }
  std::optional<MountEntry> found;
  for (MountEntry& entry : kelvane::parse_mountinfo(read_file("/proc/self/mountinfo"))) {
    if (entry.mount_point == point.string()) {
      found = std::move(entry);
    }
  }
  EXPECT_TRUE(found.has_value()) << point
                                 << " is a mount point, and mountinfo's reader has no line for it";
  return found;
}

}  // namespace kelvane::testing_support
