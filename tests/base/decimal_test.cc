#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {
namespace {

struct NumberCase {
  std::string_view text;
  std::optional<std::uint32_t> decimal;
  std::optional<std::uint32_t> hex;
};

// The whole text is the number, or there is none: no sign, prefix, space or line feed around it.
TEST(ParseNumber, TakesTheWholeTextOrNothing) {
  const NumberCase cases[] = {
      {"0", 0, 0},
      {"42", 42, 0x42},
      {"007", 7, 7},  // the kernel's padding with zeros ("%02x")
      {"4294967295", 4294967295U, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},  // too large for 32 bits
      {"ffffffff", std::nullopt, 0xffffffffU},
      {"FE", std::nullopt, 0xfe},
      {"", std::nullopt, std::nullopt},
      {"12\n", std::nullopt, std::nullopt},
      {" 12", std::nullopt, std::nullopt},
      {"12 ", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
  };
  for (const NumberCase& c : cases) {
    const std::string shown = testing::PrintToString(std::string(c.text));
    EXPECT_EQ(parse_decimal<std::uint32_t>(c.text), c.decimal) << shown;
    EXPECT_EQ(parse_hex<std::uint32_t>(c.text), c.hex) << shown;
  }
}

TEST(ParseNumber, SignedTypesTakeAMinusAndOtherBases) {
  EXPECT_EQ(parse_decimal<int>("-1"), -1);  // /proc/locks's pid of an OFD lock
  EXPECT_EQ(parse_decimal<int>("2147483648"), std::nullopt);
  EXPECT_EQ(parse_digits<unsigned>("02100002", 8), 02100002U);
  EXPECT_EQ(parse_digits<unsigned>("8", 8), std::nullopt);
  EXPECT_EQ(parse_hex<std::uint64_t>("000001ffffffffff"), 0x1ffffffffffULL);
}

}  // namespace
}  // namespace kelvane
