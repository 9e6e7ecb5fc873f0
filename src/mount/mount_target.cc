#include "mount/mount_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace kelvane {

namespace {

MountCause not_a_target(const MountTarget& target, int error) {
  switch (error) {
    case ENOENT:
      return TargetMissing{target.path};
    case ENOTDIR:
      return TargetNotADirectory{target.path};
    default:
      return TargetUnreadable{target.path, error};
  }
}

// `below`, looked up from `directory` one name at a time without following a symbolic link.
std::expected<UniqueFd, MountCause> walk_down(UniqueFd directory, std::string_view below,
                                              const MountTarget& target) {
  while (!below.empty()) {
    const std::size_t slash = below.find('/');
    const std::string name(below.substr(0, slash));
    below = slash == std::string_view::npos ? std::string_view{} : below.substr(slash + 1);
    if (name.empty() || name == ".") {
      continue;
    }
    Result<UniqueFd> next = open_at(directory, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next) {
      const int error = next.error().os_code;
      struct stat status {};
      if (error == ENOTDIR &&
          ::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode)) {
        return std::unexpected(TargetThroughLink{target.path});
      }
      return std::unexpected(not_a_target(target, error));
    }
    directory = std::move(*next);
  }
  return directory;
}

}  // namespace

std::expected<UniqueFd, MountCause> open_target(const MountTarget& target) {
  if (target.inside == nullptr) {
    Result<UniqueFd> directory = open_file(target.path, O_PATH | O_DIRECTORY);
    if (!directory) {
      return std::unexpected(not_a_target(target, directory.error().os_code));
    }
    return std::move(*directory);
  }
  Result<UniqueFd> root = open_at(*target.inside, ".", O_PATH | O_DIRECTORY);
  if (!root) {
    return std::unexpected(not_a_target(target, root.error().os_code));
  }
  return walk_down(std::move(*root), target.below, target);
}

}  // namespace kelvane
