// UTF-8 checks and decoding: text from the command line and from the kernel.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid sequence (each maximal ill-formed subpart) replaced by U+FFFD.
[[nodiscard]] std::string replace_invalid_utf8(std::string_view bytes);

// The characters of `bytes`, with U+FFFD for each invalid sequence as above.
[[nodiscard]] std::u32string decode_utf8_lossy(std::string_view bytes);

// Decodes the character at `pos` and moves `pos` past it; an invalid sequence yields
// U+FFFD and moves past its maximal ill-formed subpart (at least one byte).
// `valid` tells which of the two happened. `pos` must be below `bytes.size()`.
[[nodiscard]] char32_t next_character(std::string_view bytes, std::size_t& pos, bool& valid);

// Appends the UTF-8 encoding of the code point `c` (below 0x110000) to `out`.
void append_utf8(std::string& out, char32_t c);

// Number of characters in `bytes` (each invalid sequence counts as one).
[[nodiscard]] std::size_t character_count(std::string_view bytes);

}  // namespace kelvane
