#include "image/utf16.h"

#include <charconv>
#include <cstddef>

namespace kelvane {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string unpaired(char16_t unit, std::size_t position) {
  char hex[8];
  const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(unit), 16).ptr;
  return "unpaired surrogate 0x" + std::string(hex, end) + " at code unit " +
         std::to_string(position);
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
    if (i + 1 == units || !is_low(unit_at(i + 1))) {
      return std::unexpected(unpaired(unit, i));
    }
    const char16_t low = unit_at(++i);
    append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
  }
  return out;
}

}  // namespace kelvane
