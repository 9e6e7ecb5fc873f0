// Sums and products of 64-bit counts that cannot wrap: a byte count read from outside (a table
// entry, a super block, a line of /proc or /sys) times its unit may not fit.
#pragma once

#include <cstdint>
#include <optional>

namespace kelvane {

// a × b, or nothing when the product does not fit in 64 bits.
[[nodiscard]] inline std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

// a + b, or nothing when the sum does not fit in 64 bits.
[[nodiscard]] inline std::optional<std::uint64_t> sum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

// a + b, or the largest number where that would wrap: a stretch that reaches past the end of
// the numbers reaches to the end of its device, never round to its start.
[[nodiscard]] inline std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return sum(a, b).value_or(UINT64_MAX);
}

// a × b, or the largest number where that would wrap.
[[nodiscard]] inline std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b) {
  return product(a, b).value_or(UINT64_MAX);
}

}  // namespace kelvane
