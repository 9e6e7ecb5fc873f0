// Sizes the tests build images and files with.
#pragma once

#include <cstdint>

namespace kelvane::testing_support {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace kelvane::testing_support
