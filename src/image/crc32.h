// CRC-32 of IEEE 802.3, the checksum of GPT headers and entry arrays.
#pragma once

#include <cstdint>
#include <span>

namespace kelvane {

// Reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final complement; the
// CRC of no bytes is 0. Works eight bytes at a step (slicing-by-8).
[[nodiscard]] std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace kelvane
