// Device numbers (st_dev, st_rdev) in the "MAJOR:MINOR" text that /sys and mountinfo write.
#pragma once

#include <sys/sysmacros.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal.h"

namespace kelvane {

// "7:3" for loop3.
[[nodiscard]] inline std::string device_text(std::uint64_t number) {
  return std::to_string(::major(number)) + ":" + std::to_string(::minor(number));
}

// The number that "MAJOR:MINOR" (decimal, nothing else) names; nothing for any other text.
[[nodiscard]] inline std::optional<std::uint64_t> parse_device_text(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<unsigned> major = parse_decimal<unsigned>(text.substr(0, colon));
  const std::optional<unsigned> minor = parse_decimal<unsigned>(text.substr(colon + 1));
  if (!major || !minor) {
    return std::nullopt;
  }
  return ::makedev(*major, *minor);
}

}  // namespace kelvane
