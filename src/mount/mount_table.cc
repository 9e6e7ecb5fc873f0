/*
 * Finds where a block device is mounted by reading the kernel's mount tables, first this process's
 * own and then, through /proc, one for each other mount namespace it can see. The search ends at
 * the first table that lists the device. The pid returned with the path tells whose view the path
 * belongs to, 0 standing for this process.
 */
#include "mount/mount_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/device_number.h"
#include "base/file_io.h"

namespace kelvane {

namespace {

// mountinfo writes space, tab, line feed and backslash in a path as \ooo.
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three octal digits must follow within the field; any other backslash is copied as it is.
    // "\040" gives 4 << 3 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::optional<std::string> mount_point_in(const std::string& mountinfo, std::uint64_t device) {
  const Result<std::string> table = read_to_end(mountinfo);
  // A table that cannot be read counts as one without the device, so the search can go on
  // elsewhere.
  if (!table) {
    return std::nullopt;
  }
  const std::string wanted = device_text(device);
  std::string_view rest = *table;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT ..."
    std::array<std::string_view, 5> fields;
    std::size_t at = 0;
    for (std::string_view& field : fields) {
      const std::size_t space = line.find(' ', at);
      field = line.substr(at, space == std::string_view::npos ? space : space - at);
      // At the end of a short line this stays at line.size(), where substr still gives an empty
      // field; a larger position would throw.
      at = space == std::string_view::npos ? line.size() : space + 1;
    }
    // Device numbers are compared as text, and the first matching line wins when the device is
    // mounted more than once.
    if (fields[2] == wanted) {
      return unescape_octal(fields[4]);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<MountPlace> find_mount(std::uint64_t device) {
  if (std::optional<std::string> here = mount_point_in("/proc/self/mountinfo", device)) {
    return MountPlace{std::move(*here), 0};
  }
  struct stat own {};
  if (::stat("/proc/self/ns/mnt", &own) != 0) {
    return std::nullopt;
  }
  // Many processes share a namespace, so its inode number marks it as done. This process's own is
  // entered first because its table was read above.
  std::vector<std::uint64_t> seen{static_cast<std::uint64_t>(own.st_ino)};
  std::error_code ec;
  // If /proc cannot be opened, `ec` takes the error and the loop runs over nothing.
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator("/proc", ec)) {
    // Only names made of digits are processes. One whose namespace cannot be looked at, perhaps
    // because it has just ended, is passed over.
    const std::string pid = entry.path().filename();
    struct stat space {};
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        ::stat((entry.path() / "ns/mnt").c_str(), &space) != 0 ||
        std::find(seen.begin(), seen.end(), space.st_ino) != seen.end()) {
      continue;
    }
    seen.push_back(space.st_ino);
    if (std::optional<std::string> there = mount_point_in(entry.path() / "mountinfo", device)) {
      return MountPlace{std::move(*there), std::stoi(pid)};
    }
  }
  return std::nullopt;
}

}  // namespace kelvane
