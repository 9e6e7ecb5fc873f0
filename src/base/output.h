// Writing the tool's lines. Every write is checked: a line that cannot be written
// is a fatal stop, as is any other fatal condition of a run.
#pragma once

#include <string_view>

namespace kelvane {

// Exit status of a fatal stop.
inline constexpr int kFatalStatus = 101;

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. False on failure.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// Write `text` and a line feed to standard output / standard error; a failed
// write ends the run as a fatal stop.
void out_line(std::string_view text);
void err_line(std::string_view text);

// Ends the run: writes "kelvane: " + message (and, when given, a second line
// "hint: " + hint) to standard error and exits with status 101.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view hint = {});

}  // namespace kelvane
