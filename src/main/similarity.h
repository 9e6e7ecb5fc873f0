// How close a mistyped option name is to a real one, for "Did you mean" suggestions.
#pragma once

#include <string_view>

namespace kelvane {

// Jaro-Winkler similarity of `typed` against `candidate`, from 0 (nothing alike) to 1.
// Matches are searched from the typed name's side; the common prefix is not capped.
[[nodiscard]] double jaro_winkler(std::u32string_view typed, std::u32string_view candidate);

}  // namespace kelvane
