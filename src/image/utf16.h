// Strict UTF-16LE decoding, for GPT partition names.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kelvane {

// Decodes little-endian UTF-16 code units (two bytes each; an odd last byte is
// ignored) to UTF-8. An unpaired surrogate fails with a description such as
// "unpaired surrogate 0xd800 at code unit 3".
[[nodiscard]] std::expected<std::string, std::string> decode_utf16le(
    std::span<const std::uint8_t> bytes);

}  // namespace kelvane
