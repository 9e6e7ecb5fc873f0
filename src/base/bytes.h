// Reading the fields of on-disk structures and showing bytes to people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kelvane {

// Little-endian fields, decoded at each access from the bytes (never by casting to a
// packed struct). `at` + the field's size must lie within `bytes`.
[[nodiscard]] inline std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

[[nodiscard]] inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

[[nodiscard]] inline std::uint64_t le64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return le32(bytes, at) | static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32;
}

// `value` in lowercase hexadecimal digits, at least `width` of them (zeros in front), with
// no prefix: 0x7f gives "7f", 0x0b with width 2 gives "0b".
[[nodiscard]] inline std::string hex_digits(std::uint64_t value, std::size_t width = 1) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0x0F]);
    value >>= 4;
  } while (value != 0);
  if (digits.size() < width) {
    digits.insert(0, width - digits.size(), '0');
  }
  return digits;
}

}  // namespace kelvane
