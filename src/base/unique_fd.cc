#include "base/unique_fd.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace kelvane {

namespace {

// The one openat() of the tool, under `directory` (AT_FDCWD: the working directory).
Result<UniqueFd> open_at(int directory, const std::string& path, int flags) {
  for (;;) {
    const int fd = ::openat(directory, path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
      return UniqueFd(fd);
    }
    if (errno != EINTR) {
      return std::unexpected(Error::os(errno));
    }
  }
}

}  // namespace

Result<UniqueFd> open_file(const std::string& path, int flags) {
  return open_at(AT_FDCWD, path, flags);
}

Result<UniqueFd> open_at(BorrowedFd directory, const std::string& path, int flags) {
  return open_at(directory.get(), path, flags);
}

std::string fd_path(BorrowedFd fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

}  // namespace kelvane
