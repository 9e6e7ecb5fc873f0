/*
 * Checks how printable() rewrites text for a terminal, first against fixed pairs, then over all
 * 256 byte values in one string.
 */
#include "base/output.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane {
namespace {

using namespace std::string_view_literals;

TEST(Printable, KeepsPrintableBytesAndEscapesControlBytes) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  // The sv suffix keeps the bytes from the NUL on; a plain literal would end before it.
  const Case cases[] = {
      {"", ""},
      {"/mnt/boot", "/mnt/boot"},
      {"my 'pi' \\ image.img", "my 'pi' \\ image.img"},
      {"/mnt/b\xC3\xB6\xC3\xB6t \xF0\x9F\x98\x80", "/mnt/b\xC3\xB6\xC3\xB6t \xF0\x9F\x98\x80"},
      {"boot\n'\nMounted root partition to: 'x", "boot\\n'\\nMounted root partition to: 'x"},
      {"a\tb", "a\\tb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"cr\r", "cr\\x0d"},
      {"nul\0byte"sv, "nul\\x00byte"},
      {"\x01\x1f\x7f~ ", "\\x01\\x1f\\x7f~ "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

// Whatever the path, no byte that a terminal takes as a control comes through.
TEST(Printable, LeavesNoControlByteOfAny) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) {
    every_byte.push_back(static_cast<char>(b));
  }
  const std::string shown = printable(every_byte);
  for (const char c : shown) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the comparison with
    // 0x20.
    const auto byte = static_cast<unsigned char>(c);
    ASSERT_TRUE(byte >= 0x20 && byte != 0x7F) << "byte " << static_cast<int>(byte);
  }
  // The 223 bytes left as they are, 4 for the two short escapes and 124 for the rest make 351.
  EXPECT_EQ(shown.size(), 256 - 33 + 2 * 2 + 31 * 4);  // \n and \t; the other 31 as \xNN
}

}  // namespace
}  // namespace kelvane
