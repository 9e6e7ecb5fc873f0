// The one owner of a file descriptor: move-only, closes on destruction.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/error.h"

namespace kelvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes `fd`. close() is not retried on
  // EINTR: on Linux the descriptor is gone either way. errno is kept, so that a
  // descriptor closed on a failure path leaves the failing call's error in place.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A descriptor that someone else owns, lent for the length of a call: it never closes it.
// Made only from a UniqueFd, so that a raw number never crosses an interface.
class BorrowedFd {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): lending is what a UniqueFd is passed for.
  BorrowedFd(const UniqueFd& owner) : fd_(owner.get()) {}

  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// open() with close-on-exec added to `flags`; an open interrupted by a signal is
// repeated, any other failure is returned with its errno.
[[nodiscard]] Result<UniqueFd> open_file(const std::string& path, int flags);

// The same for `path` under the open directory `directory` (openat): a relative path is looked
// up from that directory, whatever its own path names by now.
[[nodiscard]] Result<UniqueFd> open_at(BorrowedFd directory, const std::string& path, int flags);

// The descriptor's link in /proc/self/fd: opening it opens the file that `fd` is open on,
// and a mount on it mounts on that directory, whatever their paths lead to by now.
[[nodiscard]] std::string fd_path(BorrowedFd fd);

}  // namespace kelvane
