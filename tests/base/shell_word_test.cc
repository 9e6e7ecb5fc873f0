#include "base/shell_word.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/process.h"

namespace kelvane {
namespace {

using namespace std::string_view_literals;

struct WordCase {
  std::string_view path;
  std::string_view word;
};

const WordCase kWordCases[] = {
    {"pi.img", "pi.img"},
    {"/srv/images/pi-2024_05+lite.img", "/srv/images/pi-2024_05+lite.img"},
    {"my image.img", "'my image.img'"},
    {"it's.img", "'it'\\''s.img'"},
    {"$HOME/*.img", "'$HOME/*.img'"},
    {"b\xC3\xB6\xC3\xB6t.img", "'b\xC3\xB6\xC3\xB6t.img'"},
    // sfdisk would take a word starting with "-" for an option.
    {"-odd.img", "./-odd.img"},
    {"-odd name.img", "'./-odd name.img'"},
    {"", "''"},
    // A control byte keeps the command on one line as $'...', with ' and \ escaped there.
    {"two\nlines.img", "$'two\\nlines.img'"},
    {"it's\t\\ a\x1b.img", "$'it\\'s\\t\\\\ a\\x1b.img'"},
    {"nul\0.img"sv, "$'nul\\x00.img'"},
};

TEST(ShellWord, QuotesOnlyWhereTheShellNeedsIt) {
  for (const WordCase& c : kWordCases) {
    EXPECT_EQ(shell_word(c.path), c.word) << "path " << testing::PrintToString(c.path);
  }
}

// What the hints' commands are for: pasted into bash, the word is the path again (with "./"
// before one that starts with "-"). A NUL byte cannot be in a path, nor in a shell word.
TEST(ShellWord, BashReadsThePathBack) {
  for (const WordCase& c : kWordCases) {
    if (c.path.find('\0') != std::string_view::npos) {
      continue;
    }
    testing_support::ProcessCommand printf_word;
    printf_word.program = "/bin/bash";
    printf_word.argv = {"bash", "-c", "printf %s " + shell_word(c.path)};
    const testing_support::ProcessResult printed = testing_support::run_process(printf_word);
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, (c.path.starts_with('-') ? "./" : "") + std::string(c.path))
        << "word " << shell_word(c.path);
  }
}

}  // namespace
}  // namespace kelvane
