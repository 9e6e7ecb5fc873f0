// Paths in commands that a hint names, for the user to paste.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// The path as one word of a POSIX shell, for a command the user can paste: quoted where it
// needs it, and with "./" before a relative path that would read as an option. A path with
// control bytes is written as $'...' with those bytes as escapes, so that the command stays
// one line.
[[nodiscard]] std::string shell_word(std::string_view path);

}  // namespace kelvane
