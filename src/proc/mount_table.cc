#include "proc/mount_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/device_number.h"
#include "base/file_io.h"

namespace kelvane {

namespace {

// mountinfo writes space, tab, line feed and backslash in a path as \ooo.
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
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

// The first five fields of a mountinfo line: "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT ...".
std::array<std::string_view, 5> first_fields(std::string_view line) {
  std::array<std::string_view, 5> fields;
  std::size_t at = 0;
  for (std::string_view& field : fields) {
    const std::size_t space = line.find(' ', at);
    field = line.substr(at, space == std::string_view::npos ? space : space - at);
    at = space == std::string_view::npos ? line.size() : space + 1;
  }
  return fields;
}

// The mount of an open file, from its fdinfo ("mnt_id:\t59").
std::optional<int> mount_id_in(std::string_view info) {
  const std::size_t at = info.find("\nmnt_id:");
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = info.substr(at + 8);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  return parse_decimal<int>(rest.substr(0, rest.find('\n')));
}

// Where the link `link` (/proc/self/fd/N) leads.
Result<std::string> link_target(const std::string& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) {
      return std::unexpected(Error::os(errno));
    }
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::optional<std::string> mount_point_in(const std::string& mountinfo, std::uint64_t device) {
  const Result<std::string> table = read_to_end(mountinfo);
  if (!table) {
    return std::nullopt;
  }
  const std::string wanted = device_text(device);
  std::string_view rest = *table;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::array<std::string_view, 5> fields = first_fields(line);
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
  std::vector<std::uint64_t> seen{static_cast<std::uint64_t>(own.st_ino)};
  std::error_code ec;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator("/proc", ec)) {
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
  struct Line {
    int id = 0;
    int parent = 0;
    std::uint64_t device = 0;
    std::string mount_point;
  };
  std::vector<Line> lines;
  for (std::string_view rest = *table; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::array<std::string_view, 5> fields = first_fields(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::optional<int> id = parse_decimal<int>(fields[0]);
    const std::optional<int> parent = parse_decimal<int>(fields[1]);
    const std::optional<std::uint64_t> device = parse_device_text(fields[2]);
    if (id && parent && device) {
      lines.push_back({*id, *parent, *device, unescape_octal(fields[4])});
    }
  }
  MountStack stack{std::move(*path), {}};
  // Each mount on the directory sits on the one before, at the same path; the first on the
  // directory's own mount.
  for (int on = *below; stack.mounts.size() < lines.size();) {
    const auto next = std::find_if(lines.begin(), lines.end(), [&](const Line& line) {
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
