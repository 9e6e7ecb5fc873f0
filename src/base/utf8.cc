/*
 * Walks bytes as UTF-8 one character at a time. next_character() does the decoding; the check, the
 * two lossy conversions and the count are loops around it that end when the position it moves
 * reaches the end. Malformed input is no error: it yields U+FFFD and a false flag, on which only
 * the check stops early.
 */
#include "base/utf8.h"

namespace kelvane {

namespace {

constexpr char32_t kReplacement = U'\uFFFD';

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC, for example, splits into 2, 0x02 and 0x2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t next_character(std::string_view bytes, std::size_t& pos, bool& valid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  valid = true;
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // Length of the sequence, the payload bits of the lead byte and the allowed range of
  // the second byte (narrower than 80..BF where overlong forms, surrogates or values
  // above U+10FFFF would start).
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF start no sequence, so just this one byte is
    // passed.
    ++pos;
    valid = false;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (; i < pos + length; ++i) {
    if (i >= bytes.size() || byte(i) < low || byte(i) > high) {
      // The byte that broke the sequence is left for the next call: E2 82 41 gives one U+FFFD,
      // then "A".
      pos = i;
      valid = false;
      return kReplacement;
    }
    value = (value << 6) | (byte(i) & 0x3F);
    // The narrowed range holds for the second byte alone; kept on, it would refuse E0 A0 80 at its
    // third byte.
    low = 0x80;
    high = 0xBF;
  }
  pos = i;
  return value;
}

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  for (std::size_t pos = 0; pos < bytes.size() && valid;) {
    (void)next_character(bytes, pos, valid);
  }
  return valid;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  std::string out;
  // A lone bad byte grows to three, so the spare 8 covers four of them before the string must
  // grow.
  out.reserve(bytes.size() + 8);
  bool valid = true;
  for (std::size_t pos = 0; pos < bytes.size();) {
    append_utf8(out, next_character(bytes, pos, valid));
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  bool valid = true;
  for (std::size_t pos = 0; pos < bytes.size();) {
    out.push_back(next_character(bytes, pos, valid));
  }
  return out;
}

std::size_t character_count(std::string_view bytes) {
  std::size_t count = 0;
  bool valid = true;
  for (std::size_t pos = 0; pos < bytes.size(); ++count) {
    (void)next_character(bytes, pos, valid);
  }
  return count;
}

}  // namespace kelvane
