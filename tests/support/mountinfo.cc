/*
 * Turns the kernel's mountinfo text into entries and answers questions about them. The text is
 * read afresh for each query, parsed line by line, and then filtered by mount point, so an answer
 * reflects the mounts at the time of the call. Paths are compared as plain strings, so a caller
 * must pass them as the kernel spells them, without symbolic links.
 */
#include "support/mountinfo.h"

#include <algorithm>
#include <sstream>

#include "support/files.h"

namespace kelvane::testing_support {

namespace {

// "\040" back to " ", and so on for the characters the kernel escapes.
std::string unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Needs three octal digits after the backslash; anything else is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // The number of optional fields before the dash varies, so type and source are located from
    // the separator.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) {
      continue;
    }
    std::istringstream before(line.substr(0, dash));
    std::istringstream after(line.substr(dash + 3));
    std::string id, parent, numbers, root, point, type, source;
    if (before >> id >> parent >> numbers >> root >> point && after >> type >> source) {
      entries.push_back({unescape(point), type, unescape(source)});
    }
  }
  return entries;
}

std::vector<MountEntry> current_mounts() {
  return parse_mountinfo(read_file("/proc/self/mountinfo"));
}

std::vector<std::string> mounts_under(const std::filesystem::path& dir) {
  std::vector<std::string> points;
  for (const MountEntry& entry : current_mounts()) {
    // The added slash keeps out `dir` itself and siblings: "/tmp/a/" does not match "/tmp/ab".
    if (entry.point.starts_with(dir.string() + "/")) {
      points.push_back(entry.point);
    }
  }
  // A nested mount point is longer than the one it lies in, so unmounting in this order meets
  // children first.
  std::stable_sort(points.begin(), points.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return points;
}

std::optional<MountEntry> mount_at(const std::filesystem::path& point) {
  std::optional<MountEntry> found;
  for (MountEntry& entry : current_mounts()) {
    if (entry.point == point.string()) {
      // Later entries overwrite earlier ones, which leaves the topmost mount.
      found = std::move(entry);
    }
  }
  return found;
}

}  // namespace kelvane::testing_support
