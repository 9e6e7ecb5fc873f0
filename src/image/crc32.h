// CRC-32 of IEEE 802.3, the checksum of GPT headers and entry arrays.
#pragma once

#include <cstdint>
#include <span>

namespace kelvane {

// Reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final complement; the
// CRC of no bytes is 0. On x86-64 processors with carry-less multiplication the bulk
// of the bytes is folded 64 at a step (PCLMULQDQ); on arm64 processors with the CRC32
// instructions they compute it eight bytes at a step; elsewhere, and on x86-64 for
// short inputs and the last few bytes, it works eight bytes at a step with tables
// (slicing-by-8).
// `previous` continues a CRC over bytes that came before: crc32(b, crc32(a)) is the CRC of
// a followed by b, so a long input can be taken in pieces.
[[nodiscard]] std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous = 0);

// How crc32 computes on this processor, decided when the program runs: the processor is
// asked once, at the first CRC.
enum class Crc32Method { tables, carry_less_multiplication, crc_instructions };
[[nodiscard]] Crc32Method crc32_method();

// The same CRC as `method` computes it: crc32 is this with crc32_method(). The tables serve
// on every processor; a method this processor does not have (neither the tables nor
// crc32_method()) computes by the tables too.
[[nodiscard]] std::uint32_t crc32_with(Crc32Method method, std::span<const std::uint8_t> bytes,
                                       std::uint32_t previous = 0);

}  // namespace kelvane
