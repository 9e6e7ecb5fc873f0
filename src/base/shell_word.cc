#include "base/shell_word.h"

#include <algorithm>

#include "base/output.h"

namespace kelvane {

std::string shell_word(std::string_view path) {
  std::string word(path);
  if (word.starts_with('-')) {
    word = "./" + word;  // the command (sfdisk, umount) would take it for an option
  }
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-+.,/:@%") == std::string::npos;
  if (plain) {
    return word;
  }
  if (std::any_of(word.begin(), word.end(), is_control_byte)) {
    // Only $'...' (bash, zsh, ksh; POSIX sh since 2024) can write a control byte as an
    // escape: the command stays one line and still names the file when pasted.
    std::string quoted = "$'";
    for (const char c : word) {
      if (c == '\'' || c == '\\') {
        quoted.push_back('\\');
      }
      quoted += is_control_byte(c) ? printable(std::string_view(&c, 1)) : std::string(1, c);
    }
    return quoted + "'";
  }
  std::string quoted = "'";
  for (const char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace kelvane
