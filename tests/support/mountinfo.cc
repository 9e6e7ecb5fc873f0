#include "support/mountinfo.h"

#include <algorithm>

#include "support/files.h"

namespace kelvane::testing_support {

std::vector<MountEntry> current_mounts() {
  return kelvane::parse_mountinfo(read_file("/proc/self/mountinfo"));
}

std::vector<std::string> mounts_under(const std::filesystem::path& dir) {
  std::vector<std::string> points;
  for (const MountEntry& entry : current_mounts()) {
    if (entry.mount_point.starts_with(dir.string() + "/")) {
      points.push_back(entry.mount_point);
    }
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return points;
}

std::optional<MountEntry> mount_at(const std::filesystem::path& point) {
  std::optional<MountEntry> found;
  for (MountEntry& entry : current_mounts()) {
    if (entry.mount_point == point.string()) {
      found = std::move(entry);
    }
  }
  return found;
}

}  // namespace kelvane::testing_support
