#include "image/crc32.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kelvane {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One bit at a time, straight from the definition.
std::uint32_t bitwise_crc32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t b : data) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
  }
  return ~crc;
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32({}), 0U);
  EXPECT_EQ(crc32(bytes("123456789")), 0xCBF43926U);
  EXPECT_EQ(crc32(bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339U);
}

// Every length and start around the eight-byte steps, so that both the wide loop and
// the byte tail meet every alignment.
TEST(Crc32, MatchesTheBitwiseDefinitionAtEveryLengthAndOffset) {
  std::vector<std::uint8_t> data(80);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 151 + 7);
  }
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; offset + length <= data.size(); ++length) {
      const auto piece = std::span(data).subspan(offset, length);
      ASSERT_EQ(crc32(piece), bitwise_crc32(piece)) << "offset " << offset << " length " << length;
    }
  }
}

}  // namespace
}  // namespace kelvane
