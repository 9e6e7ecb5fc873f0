#include "base/shell_word.h"

namespace kelvane {

std::string shell_word(std::string_view path) {
  std::string word(path);
  if (word.starts_with('-')) {
    word = "./" + word;  // sfdisk would take it for an option
  }
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-+.,/:@%") == std::string::npos;
  if (plain) {
    return word;
  }
  std::string quoted = "'";
  for (const char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace kelvane
