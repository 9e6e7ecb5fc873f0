// Numbers as the kernel writes them in /proc and /sys: decimal digits and nothing else.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace kelvane {

// The number that the whole of `text` writes in decimal; nothing when it is empty, holds
// anything but digits, or is too large for T.
template <typename T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace kelvane
