// Writing the tool's lines. Every write is checked: a line that cannot be written
// is a fatal stop, as is any other fatal condition of a run.
#pragma once

#include <string_view>

namespace kelvane {

// Write `text` and a line feed to standard output / standard error; a failed
// write ends the run as a fatal stop.
void out_line(std::string_view text);
void err_line(std::string_view text);

// Ends the run: writes "kelvane: " + message (and, when given, a second line
// "hint: " + hint) to standard error and ends the process with ExitStatus::fatal.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view hint = {});

}  // namespace kelvane
