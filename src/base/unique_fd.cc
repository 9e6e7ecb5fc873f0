#include "base/unique_fd.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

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

Result<UniqueFd> open_exclusive(const std::string& path, int flags) {
  constexpr int kTries = 20;
  constexpr std::chrono::milliseconds kPause{10};
  for (int tried = 1;; ++tried) {
    Result<UniqueFd> opened = open_file(path, flags | O_EXCL);
    if (opened || opened.error().os_code != EBUSY || tried == kTries) {
      return opened;
    }
    std::this_thread::sleep_for(kPause);
  }
}

Result<UniqueFd> open_at(BorrowedFd directory, const std::string& path, int flags) {
  return open_at(directory.get(), path, flags);
}

std::string fd_path(BorrowedFd fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

}  // namespace kelvane
