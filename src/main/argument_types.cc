/*
 * Finds entries by id with a linear search; a given flag and an absent argument both yield no
 * value, and only occurred() tells them apart.
 */
#include "main/argument_types.h"

#include <algorithm>

namespace kelvane {

std::optional<std::string> ParsedArguments::value(std::string_view id) const {
  const auto it = std::ranges::find(entries_, id, &Entry::id);
  return it == entries_.end() ? std::nullopt : it->value;
}

bool ParsedArguments::occurred(std::string_view id) const {
  return std::ranges::find(entries_, id, &Entry::id) != entries_.end();
}

}  // namespace kelvane
