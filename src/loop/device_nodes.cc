#include "loop/device_nodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "base/decimal.h"
#include "base/device_number.h"
#include "base/file_io.h"
#include "base/lines.h"
#include "proc/mountinfo.h"

namespace kelvane {

namespace {

// Whether /dev is the kernel's devtmpfs, as /proc/self/mountinfo says; the last mount on /dev
// is the one seen.
bool dev_is_devtmpfs() {
  const Result<std::string> table = read_to_end("/proc/self/mountinfo");
  if (!table) {
    return false;
  }
  bool devtmpfs = false;
  for (const MountInfo& mount : parse_mountinfo(*table)) {
    if (mount.mount_point == "/dev") {
      devtmpfs = mount.type == "devtmpfs";
    }
  }
  return devtmpfs;
}

// The group disk's id from /etc/group, where that group exists.
std::optional<gid_t> disk_group() {
  const Result<std::string> groups = read_to_end("/etc/group");
  if (!groups) {
    return std::nullopt;
  }
  for (const std::string_view line : lines_of(*groups)) {
    if (!line.starts_with("disk:")) {
      continue;
    }
    // "disk:x:6:"
    const std::size_t first = line.find(':', 5);
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      return std::nullopt;
    }
    return parse_decimal<gid_t>(line.substr(first + 1, second - first - 1));
  }
  return std::nullopt;
}

// An existing node is fine when it is that block device.
std::expected<void, NoNode> check_existing(const std::string& path, std::uint64_t number) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::unexpected(NoNode{errno, std::nullopt});
  }
  if (!S_ISBLK(status.st_mode)) {
    return std::unexpected(NoNode{EEXIST, WrongNode{WrongNode::Is::no_block_device, 0}});
  }
  const auto found = static_cast<std::uint64_t>(status.st_rdev);
  if (found != number) {
    return std::unexpected(NoNode{EEXIST, WrongNode{WrongNode::Is::block_device, found}});
  }
  return {};
}

}  // namespace

Result<std::uint64_t> block_device_number(const std::string& name) {
  const Result<std::string> text = read_to_end("/sys/block/" + name + "/dev");
  if (!text) {
    return std::unexpected(text.error());
  }
  const std::optional<std::uint64_t> number = parse_device_text(first_line(*text));
  if (!number) {
    return std::unexpected(Error::invalid_data("/sys/block/" + name + "/dev is no device number"));
  }
  return *number;
}

std::expected<void, NoNode> ensure_block_node(const BlockDevice& device) {
  const std::string path = device.node();
  if (::access(path.c_str(), F_OK) == 0) {
    return check_existing(path, device.number);
  }
  if (dev_is_devtmpfs()) {
    return std::unexpected(NoNode{ENOENT, std::nullopt});
  }
  // Made with its mode whole, so that no one ever sees it with another: the umask is set
  // aside for the one call (this process has no other thread).
  const mode_t mask = ::umask(0);
  const int made = ::mknod(path.c_str(), S_IFBLK | 0660, static_cast<dev_t>(device.number));
  const int error = errno;
  ::umask(mask);
  if (made != 0) {
    // Another tool made it first: fine when it is the same device.
    return error == EEXIST ? check_existing(path, device.number)
                           : std::unexpected(NoNode{error, std::nullopt});
  }
  if (const std::optional<gid_t> disk = disk_group()) {
    // Where the group cannot be given the node stays root's alone, which is all kelvane
    // itself needs.
    [[maybe_unused]] const int grouped = ::chown(path.c_str(), static_cast<uid_t>(-1), *disk);
  }
  return {};
}

}  // namespace kelvane
