#include "main/similarity.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelvane {
namespace {

struct SimilarityCase {
  std::u32string_view typed;
  std::u32string_view candidate;
  double expected;
};

TEST(JaroWinkler, GivesTheDocumentedValues) {
  const SimilarityCase cases[] = {
      {U"mbot", U"mboot", 0.95333},  // prefix of three
      {U"inf", U"info", 0.94167},
      {U"mxoot", U"mboot", 0.88},
      {U"mxoot", U"mroot", 0.88},
      {U"mount", U"mboot", 0.76},
      {U"", U"", 1.0},
      {U"", U"help", 0.0},
      {U"help", U"", 0.0},
      {U"a", U"a", 1.0},
      {U"a", U"b", 0.0},
      {U"ab", U"ba", 0.0},          // search range 0: nothing matches out of place
      {U"abcd", U"bacd", 0.91667},  // one match found left of the previous one
      // Matches at 1, 2, 0: one step back counts one, where half-transpositions would count 1.5.
      {U"abc", U"cabqqq", 0.72222},
      // Jaro 0.975 with a prefix of 26 would exceed 1 without the cap.
      {U"abcdefghijklmnopqrstuvwxyz1", U"abcdefghijklmnopqrstuvwxyz2", 1.0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NEAR(jaro_winkler(cases[i].typed, cases[i].candidate), cases[i].expected, 1e-4)
        << "case " << i;
  }
}

}  // namespace
}  // namespace kelvane
