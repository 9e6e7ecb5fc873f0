#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane {
namespace {

struct Utf8Case {
  std::string_view bytes;
  std::string_view replaced;  // with U+FFFD (EF BF BD) for each maximal ill-formed subpart
  std::size_t characters;
};

TEST(Utf8, ReplacesEachIllFormedSubpartOnce) {
  const Utf8Case cases[] = {
      {"", "", 0},
      {"img.bin", "img.bin", 7},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 3},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       3},
      {"\xC3", "\xEF\xBF\xBD", 1},  // cut short at the end
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x",
       2},                                                          // truncated, one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                  // overlong lead
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // overlong three-byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},  // > U+10FFFF
      {"\xF0\x9F\x98"
       "a",
       "\xEF\xBF\xBD"
       "a",
       2},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.replaced) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.replaced) << c.bytes;
    EXPECT_EQ(character_count(c.bytes), c.characters) << c.bytes;
    EXPECT_EQ(decode_utf8_lossy(c.bytes).size(), c.characters) << c.bytes;
  }
}

// The lead byte narrows the range of the byte after it (E0: A0..BF, ED: 80..9F, F0: 90..BF,
// F4: 80..8F); every later byte takes the whole of 80..BF again, and nothing outside it.
TEST(Utf8, TakesEveryContinuationByteAfterTheFirst) {
  struct Case {
    std::string_view bytes;
    std::u32string characters;  // U+FFFD for each maximal ill-formed subpart
  };
  const Case cases[] = {
      {"\xE0\xA0\x80", U"\u0800"},
      {"\xE0\xA0\xBF", U"\u083F"},
      {"\xE0\xBF\xBF", U"\u0FFF"},
      {"\xE1\x80\xBF", U"\u103F"},
      {"\xED\x9F\x80", U"\uD7C0"},
      {"\xED\x9F\xBF", U"\uD7FF"},
      {"\xED\x80\x80", U"\uD000"},
      {"\xEF\xBF\xBF", U"\uFFFF"},
      {"\xF0\x90\x80\x80", U"\U00010000"},
      {"\xF0\x90\xBF\xBF", U"\U00010FFF"},
      {"\xF0\x90\x80\xBF", U"\U0001003F"},
      {"\xF1\xBF\x80\xBF", U"\U0007F03F"},
      {"\xF4\x8F\x80\x80", U"\U0010F000"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      // A later byte just outside 80..BF ends the sequence there; it starts the next one.
      {"\xE1\x80\x7F", U"\uFFFD\u007F"},
      {"\xE1\x80\xC0", U"\uFFFD\uFFFD"},
      {"\xE0\xA0\x7F", U"\uFFFD\u007F"},
      {"\xED\x9F\xC0", U"\uFFFD\uFFFD"},
      {"\xF0\x90\x7F\x80", U"\uFFFD\u007F\uFFFD"},
      {"\xF0\x90\x80\xC0", U"\uFFFD\uFFFD"},
      {"\xF4\x8F\xBF\x7F", U"\uFFFD\u007F"},
      {"\xF4\x8F\xC0\xBF", U"\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.characters) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.characters.find(U'\uFFFD') == std::u32string::npos)
        << c.bytes;
    EXPECT_EQ(character_count(c.bytes), c.characters.size()) << c.bytes;
  }
}

}  // namespace
}  // namespace kelvane
