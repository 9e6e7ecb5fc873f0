#include "proc/mount_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/file_io.h"
#include "base/lines.h"
#include "proc/mountinfo.h"
#include "proc/processes.h"

namespace kelvane {

namespace {

// The mount of an open file, from its fdinfo ("mnt_id:\t59").
std::optional<int> mount_id_in(std::string_view info) {
  const std::optional<std::string_view> id = value_of(info, "mnt_id:");
  return id ? parse_decimal<int>(*id) : std::nullopt;
}

std::optional<std::string> mount_point_in(const std::string& mountinfo, std::uint64_t device) {
  const Result<std::string> table = read_to_end(mountinfo);
  if (!table) {
    return std::nullopt;
  }
  for (const std::string_view line : lines_of(*table)) {
    std::optional<MountInfo> mount = parse_mountinfo_line(line);
    if (mount && mount->device == device) {
      return std::move(mount->mount_point);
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
  std::vector<std::uint64_t> seen{static_cast<std::uint64_t>(own.st_ino)};
  const std::expected<std::vector<int>, int> pids = listed_pids();
  if (!pids) {
    return std::nullopt;
  }
  for (const int pid : *pids) {
    const std::string folder = "/proc/" + std::to_string(pid);
    struct stat space {};
    if (::stat((folder + "/ns/mnt").c_str(), &space) != 0 ||
        std::find(seen.begin(), seen.end(), space.st_ino) != seen.end()) {
      continue;
    }
    seen.push_back(space.st_ino);
    if (std::optional<std::string> there = mount_point_in(folder + "/mountinfo", device)) {
      return MountPlace{std::move(*there), pid};
    }
  }
  return std::nullopt;
}

Result<MountStack> mounts_on(BorrowedFd directory) {
  const std::string fd = std::to_string(directory.get());
  Result<std::string> path = link_target(fd_path(directory));
  if (!path) {
    return std::unexpected(path.error());
  }
  const Result<std::string> info = read_to_end("/proc/self/fdinfo/" + fd);
  if (!info) {
    return std::unexpected(info.error());
  }
  const std::optional<int> below = mount_id_in(*info);
  if (!below) {
    return std::unexpected(Error::invalid_data("no mnt_id in the fdinfo of the directory"));
  }
  const Result<std::string> table = read_to_end("/proc/self/mountinfo");
  if (!table) {
    return std::unexpected(table.error());
  }
  const std::vector<MountInfo> lines = parse_mountinfo(*table);
  MountStack stack{std::move(*path), {}};
  // Each mount on the directory sits on the one before, at the same path; the first on the
  // directory's own mount.
  for (int on = *below; stack.mounts.size() < lines.size();) {
    const auto next = std::find_if(lines.begin(), lines.end(), [&](const MountInfo& line) {
      return line.parent == on && line.mount_point == stack.path && line.id != on;
    });
    if (next == lines.end()) {
      break;
    }
    stack.mounts.push_back({next->id, next->device});
    on = next->id;
  }
  return stack;
}

}  // namespace kelvane
