/*
 * Checks how styled pieces of text become one string, either bare or with ANSI escape sequences
 * around them.
 */
#include "main/styled_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvane {
namespace {

struct PieceCase {
  std::vector<std::pair<Style, std::string>> pieces;
  std::string plain;
  std::string coloured;
};

// A reset stands on both sides of a styled run. Neighbouring plain pieces share one pair, as "\n"
// and "    k" do, and an empty piece adds no escapes.
TEST(StyledText, WrapsEveryPieceInResetsOnlyWithColour) {
  const PieceCase cases[] = {
      {{{Style::plain, "a b"}}, "a b", "\x1b[0ma b\x1b[0m"},
      {{{Style::error, "error:"}, {Style::plain, " x"}},
       "error: x",
       "\x1b[0m\x1b[1m\x1b[31merror:\x1b[0m\x1b[0m x\x1b[0m"},
      {{{Style::good, "-b"}, {Style::plain, ", "}, {Style::good, "--mboot"}},
       "-b, --mboot",
       "\x1b[0m\x1b[32m-b\x1b[0m\x1b[0m, \x1b[0m\x1b[0m\x1b[32m--mboot\x1b[0m"},
      {{{Style::warning, "USAGE:"},
        {Style::plain, "\n"},
        {Style::plain, "    k"},
        {Style::plain, ""}},
       "USAGE:\n    k",
       "\x1b[0m\x1b[33mUSAGE:\x1b[0m\x1b[0m\n    k\x1b[0m"},
      {{}, "", ""},
  };
  for (const PieceCase& c : cases) {
    StyledText text;
    for (const auto& [style, piece] : c.pieces) text.add(style, piece);
    // Both renderings come from one object, so the first must leave the pieces intact.
    EXPECT_EQ(text.render(false), c.plain);
    EXPECT_EQ(text.render(true), c.coloured);
  }
}

}  // namespace
}  // namespace kelvane
