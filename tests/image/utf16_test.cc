/*
 * Checks that little-endian UTF-16 bytes decode to UTF-8, or fail naming the first unpaired
 * surrogate and its position.
 */
#include "image/utf16.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane {
namespace {

// Puts the low byte first, so 0x20AC becomes AC 20; lone surrogates pass through for the decoder
// to refuse.
std::vector<std::uint8_t> le(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  for (const char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

TEST(Utf16, DecodesStrictly) {
  struct Case {
    std::u16string_view units;
    std::expected<std::string, std::string> expected;
  };
  // In the last row the first 0xD800 is followed by another high surrogate, so position 0 is
  // reported although a valid pair comes next.
  const Case cases[] = {
      {u"", ""},
      {u"boot", "boot"},
      {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},  // two- and three-byte forms
      {u"a\U0001F600", "a\xf0\x9f\x98\x80"},      // a surrogate pair
      {u"\xDBFF\xDFFF", "\xf4\x8f\xbf\xbf"},      // the last code point
      {u"ab\xD800", std::unexpected("unpaired surrogate 0xd800 at code unit 2")},
      {u"\xD83Dx", std::unexpected("unpaired surrogate 0xd83d at code unit 0")},
      {u"x\xDE00", std::unexpected("unpaired surrogate 0xde00 at code unit 1")},
      {u"\xD800\xD800\xDC00", std::unexpected("unpaired surrogate 0xd800 at code unit 0")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf16le(le(c.units)), c.expected) << c.units.size() << " units";
  }
}

}  // namespace
}  // namespace kelvane
