// Numbers as the kernel writes them in /proc and /sys: digits and nothing else, decimal in
// most places, hexadecimal in a few (the capability masks of /proc/PID/status, the device
// numbers of /proc/locks), octal in fdinfo's flags.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace kelvane {

// The number that the whole of `text` writes in digits of `base`: no '+', no prefix such as
// "0x", a '-' only for a signed T. Nothing when the text is empty, holds anything else, or
// writes a number too large for T.
template <typename T>
[[nodiscard]] std::optional<T> parse_digits(std::string_view text, int base) {
  T value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return value;
}

// The number that the whole of `text` writes in decimal.
template <typename T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view text) {
  return parse_digits<T>(text, 10);
}

// The number that the whole of `text` writes in hexadecimal, in either case.
template <typename T>
[[nodiscard]] std::optional<T> parse_hex(std::string_view text) {
  return parse_digits<T>(text, 16);
}

}  // namespace kelvane
