#include "base/utf8.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelvane
