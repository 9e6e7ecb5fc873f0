/*
 * Walks the bytes once, two at a time, and appends each character to the UTF-8 result; the first
 * surrogate without its partner ends the pass with an error.
 */
#include "image/utf16.h"

#include <cstddef>

#include "base/bytes.h"
#include "base/utf8.h"

namespace kelvane {
namespace {

std::string unpaired(char16_t unit, std::size_t position) {
  return "unpaired surrogate 0x" + hex_digits(unit) + " at code unit " + std::to_string(position);
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::expected<std::string, std::string> decode_utf16le(std::span<const std::uint8_t> bytes) {
  const std::size_t units = bytes.size() / 2;
  const auto unit_at = [&](std::size_t i) {
    return static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  };
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t unit = unit_at(i);
    if (is_low(unit)) {
      return std::unexpected(unpaired(unit, i));
    }
    if (!is_high(unit)) {
      append_utf8(out, unit);
      continue;
    }
    // The length test comes first, so a high surrogate in the last unit fails without a read past
    // the end.
    if (i + 1 == units || !is_low(unit_at(i + 1))) {
      return std::unexpected(unpaired(unit, i));
    }
    const char16_t low = unit_at(++i);
    // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
  }
  return out;
}

}  // namespace kelvane
