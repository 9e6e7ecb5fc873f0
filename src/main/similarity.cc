/*
 * Scores two names by how many characters they share near the same position, then raises the score
 * for a shared beginning. jaro pairs characters greedily from the typed side and averages three
 * ratios; jaro_winkler adds the prefix bonus to its result. No state is kept between calls.
 */
#include "main/similarity.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kelvane {

namespace {

double jaro(std::u32string_view typed, std::u32string_view candidate) {
  if (typed.empty() && candidate.empty()) {
    return 1.0;
  }
  if (typed.empty() || candidate.empty()) {
    return 0.0;
  }
  if (typed.size() == 1 && candidate.size() == 1) {
    return typed[0] == candidate[0] ? 1.0 : 0.0;
  }
  // The longer length is at least 2 here, so the range is never negative.
  const auto range = static_cast<std::ptrdiff_t>(std::max(typed.size(), candidate.size()) / 2) - 1;
  const auto candidate_size = static_cast<std::ptrdiff_t>(candidate.size());
  std::vector<bool> taken(candidate.size(), false);
  std::size_t matches = 0;
  std::size_t transpositions = 0;
  std::ptrdiff_t previous = -1;
  for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(typed.size()); ++i) {
    const std::ptrdiff_t last = std::min(i + range, candidate_size - 1);
    for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(0, i - range); j <= last; ++j) {
      const auto uj = static_cast<std::size_t>(j);
      if (!taken[uj] && candidate[uj] == typed[static_cast<std::size_t>(i)]) {
        taken[uj] = true;
        ++matches;
        // A match left of the previous one counts as one transposition: "hlep" against "help"
        // matches at 0, 2, 1, 3, so the swapped pair costs 1.
        if (j < previous) {
          ++transpositions;
        }
        previous = j;
        break;
      }
    }
  }
  if (matches == 0) {
    return 0.0;
  }
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(typed.size()) + m / static_cast<double>(candidate.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

}  // namespace

double jaro_winkler(std::u32string_view typed, std::u32string_view candidate) {
  const double base = jaro(typed, candidate);
  const auto mismatch = std::ranges::mismatch(typed, candidate);
  const auto prefix = static_cast<double>(mismatch.in1 - typed.begin());
  // For "hlep" and "help" the base is (1 + 1 + 3/4) / 3 = 0.917 and the prefix 1, giving 0.925.
  // With a prefix over ten characters the bonus can overshoot, hence the limit of 1.
  return std::min(1.0, base + 0.1 * prefix * (1.0 - base));
}

}  // namespace kelvane
