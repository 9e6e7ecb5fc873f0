// Bytes for the tests to build images and files from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane::testing_support {

// Writes the `size` low bytes of `value` at `at`, least significant first, as on-disk fields
// are; a field past the end of `bytes` throws.
inline void put_le(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value,
                   int size) {
  for (int i = 0; i < size; ++i) {
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// `size` bytes, each unlike its neighbours, that repeat only every 251 * 256 bytes (at no
// power of two): a read shows which offset its bytes came from. Another `seed` changes every
// byte. `Bytes` is a byte vector or a std::string.
template <typename Bytes = std::vector<std::uint8_t>>
Bytes byte_pattern(std::size_t size, unsigned seed = 0) {
  Bytes bytes(size, 0);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<typename Bytes::value_type>((i * 7 + i / 251 + seed) & 0xFF);
  }
  return bytes;
}

}  // namespace kelvane::testing_support
