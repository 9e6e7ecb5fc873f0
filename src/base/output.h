// Writing the tool's lines. Every write is checked: a line that cannot be written
// is a fatal stop, as is any other fatal condition of a run.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// `text` from outside (a path as typed, or one the kernel or a file gave) as it goes into a
// line: every byte kept, UTF-8 too, but the control bytes, which become escapes: "\n",
// "\t", and "\x" with two hexadecimal digits for the other bytes below 0x20 and DEL
// (ESC is "\x1b"). A path cannot end a line early, forge one, or send a terminal a
// control sequence.
[[nodiscard]] std::string printable(std::string_view text);

// Whether `byte` is one that printable() escapes.
[[nodiscard]] constexpr bool is_control_byte(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return value < 0x20 || value == 0x7F;
}

// Write `text` and a line feed to standard output / standard error; a failed
// write ends the run as a fatal stop.
void out_line(std::string_view text);
void err_line(std::string_view text);

// The exit status of a fatal stop.
inline constexpr int kFatalStopStatus = 101;

// Ends the run: writes "kelvane: " + message (and, when given, a second line
// "hint: " + hint) to standard error and ends the process at once with kFatalStopStatus.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view hint = {});

}  // namespace kelvane
