#include "base/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/bytes.h"
#include "base/file_io.h"

namespace kelvane {

namespace {

void line_or_die(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  if (const Status written = write_all(fd, line); !written) {
    const std::string stream = fd == STDOUT_FILENO ? "standard output" : "standard error";
    // EBADF: closed by the caller (kept on a read-only /dev/null, see the main sequence).
    fatal_stop("Writing to " + stream + " failed: " + written.error().describe(),
               written.error().os_code == EBADF
                   ? stream + " is closed or open only for reading: the line has nowhere to go"
                   : std::string());
  }
}

}  // namespace

std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    if (!is_control_byte(c)) {
      shown.push_back(c);
    } else if (c == '\n') {
      shown.append("\\n");
    } else if (c == '\t') {
      shown.append("\\t");
    } else {
      shown.append("\\x").append(hex_digits(static_cast<unsigned char>(c), 2));
    }
  }
  return shown;
}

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
  // Nothing more runs, not even the exit handlers: they may need what failed (a sanitizer
  // build's leak check reads /proc, which a run may have lost).
  std::_Exit(kFatalStopStatus);
}

}  // namespace kelvane
