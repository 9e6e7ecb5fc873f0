/*
 * Loops on open() until it succeeds or fails with something other than EINTR; a new descriptor
 * gets its owner at once.
 */
#include "base/unique_fd.h"

#include <fcntl.h>

#include <cerrno>

namespace kelvane {

Result<UniqueFd> open_file(const std::string& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
      return UniqueFd(fd);
    }
    if (errno != EINTR) {
      return std::unexpected(Error::os(errno));
    }
  }
}

}  // namespace kelvane
