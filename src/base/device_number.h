// Device numbers (st_dev, st_rdev) in the "MAJOR:MINOR" text that /sys and mountinfo write.
#pragma once

#include <sys/sysmacros.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// "7:3" for loop3.
[[nodiscard]] inline std::string device_text(std::uint64_t number) {
  return std::to_string(::major(number)) + ":" + std::to_string(::minor(number));
}

// The number that "MAJOR:MINOR" (decimal, nothing else) names; nothing for any other text.
[[nodiscard]] inline std::optional<std::uint64_t> parse_device_text(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == text.size()) {
    return std::nullopt;
  }
  unsigned major = 0;
  unsigned minor = 0;
  const char* const end = text.data() + text.size();
  const auto [major_end, major_error] = std::from_chars(text.data(), text.data() + colon, major);
  const auto [minor_end, minor_error] = std::from_chars(text.data() + colon + 1, end, minor);
  if (major_error != std::errc{} || major_end != text.data() + colon ||
      minor_error != std::errc{} || minor_end != end) {
    return std::nullopt;
  }
  return ::makedev(major, minor);
}

}  // namespace kelvane
