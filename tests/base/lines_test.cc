#include "base/lines.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {
namespace {

std::vector<std::string> pieces(const TextPieces& text) {
  std::vector<std::string> out;
  for (const std::string_view piece : text) {
    out.emplace_back(piece);
  }
  return out;
}

struct PiecesCase {
  std::string_view text;
  std::vector<std::string> lines;
  std::vector<std::string> words;
  std::vector<std::string> fields;
};

TEST(TextPieces, CutsLinesWordsAndFields) {
  const PiecesCase cases[] = {
      {"", {}, {}, {}},
      {"one", {"one"}, {"one"}, {"one"}},
      {"a\nb\n", {"a", "b"}, {"a\nb\n"}, {"a\nb\n"}},  // the last line feed starts no line
      {"a\nb", {"a", "b"}, {"a\nb"}, {"a\nb"}},        // a last line without one
      {"\n", {""}, {"\n"}, {"\n"}},
      {"a\n\nb\n", {"a", "", "b"}, {"a\n\nb\n"}, {"a\n\nb\n"}},  // an empty line counts
      {"   7        3     102400 loop3",
       {"   7        3     102400 loop3"},
       {"7", "3", "102400", "loop3"},
       {"", "", "", "7", "", "", "", "", "", "", "", "3", "", "", "", "", "102400", "loop3"}},
      {"- tmpfs  rw", {"- tmpfs  rw"}, {"-", "tmpfs", "rw"}, {"-", "tmpfs", "", "rw"}},
      {"lock:\t1: FLOCK", {"lock:\t1: FLOCK"}, {"lock:", "1:", "FLOCK"}, {"lock:\t1:", "FLOCK"}},
      {" \t ", {" \t "}, {}, {"", "\t"}},
  };
  for (const PiecesCase& c : cases) {
    const std::string shown = testing::PrintToString(std::string(c.text));
    EXPECT_EQ(pieces(lines_of(c.text)), c.lines) << shown;
    EXPECT_EQ(pieces(words_of(c.text)), c.words) << shown;
    EXPECT_EQ(pieces(fields_of(c.text)), c.fields) << shown;
  }
}

static_assert(std::forward_iterator<TextPieces::iterator>);

// The pieces are views into the text itself, and an iterator can be copied and walked again.
TEST(TextPieces, ViewsIntoTheText) {
  const std::string text = "12 34\n56";
  const TextPieces lines = lines_of(text);
  TextPieces::iterator line = lines.begin();
  const TextPieces::iterator first = line++;
  EXPECT_EQ((*first).data(), text.data());
  EXPECT_EQ((*line).data(), text.data() + 6);
  EXPECT_EQ(*lines_of(text).begin(), "12 34");
  EXPECT_EQ(++line, lines.end());
}

TEST(FirstLine, IsTheTextUpToItsLineFeed) {
  EXPECT_EQ(first_line("7:3\n"), "7:3");
  EXPECT_EQ(first_line("7:3"), "7:3");
  EXPECT_EQ(first_line("\n7:3\n"), "");
  EXPECT_EQ(first_line("1\n2\n"), "1");
  EXPECT_EQ(first_line(""), "");
}

TEST(ValueOf, IsTheRestOfTheFirstLineWithTheKey) {
  const std::string_view fdinfo = "pos:\t0\nflags:\t0100002\nmnt_id:\t29\nflags:\t1\n";
  EXPECT_EQ(value_of(fdinfo, "flags:"), "0100002");
  EXPECT_EQ(value_of(fdinfo, "pos:"), "0");
  EXPECT_EQ(value_of("CapEff:  \t 1ff", "CapEff:"), "1ff");
  EXPECT_EQ(value_of("CapEff:", "CapEff:"), "");
  EXPECT_EQ(value_of(fdinfo, "ino:"), std::nullopt);
  EXPECT_EQ(value_of("x flags:\t1\n", "flags:"), std::nullopt) << "only at a line's start";
}

}  // namespace
}  // namespace kelvane
