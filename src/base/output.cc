#include "base/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvane {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

void line_or_die(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  if (!write_all(fd, line)) {
    const int err = errno;
    fatal_stop(std::string(fd == STDOUT_FILENO ? "Writing to standard output failed: "
                                               : "Writing to standard error failed: ") +
               std::strerror(err) + " (os error " + std::to_string(err) + ")");
  }
}

}  // namespace

void out_line(std::string_view text) { line_or_die(STDOUT_FILENO, text); }
void err_line(std::string_view text) { line_or_die(STDERR_FILENO, text); }

void fatal_stop(std::string_view message, std::string_view hint) {
  std::string report = "kelvane: ";
  report.append(message).push_back('\n');
  if (!hint.empty()) {
    report.append("hint: ").append(hint).push_back('\n');
  }
  // Nothing more can be done if standard error is gone; the status still tells.
  (void)write_all(STDERR_FILENO, report);
  std::_Exit(kFatalStatus);
}

}  // namespace kelvane
