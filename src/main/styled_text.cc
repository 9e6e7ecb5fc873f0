/*
 * Collects text as styled pieces and turns them into one string at the end, so the choice between
 * colour and plain output waits until render.
 */
#include "main/styled_text.h"

namespace kelvane {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view style_sequence(Style style) {
  switch (style) {
    case Style::plain:
      return "";
    case Style::good:
      return "\x1b[32m";
    case Style::warning:
      return "\x1b[33m";
    case Style::error:
      return "\x1b[1m\x1b[31m";
  }
  // Reached only by a value outside the enumerators, whose text then gets no colour.
  return "";
}

}  // namespace

void StyledText::add(Style style, std::string_view text) {
  // An empty piece would show nothing yet still put two reset sequences into coloured output.
  if (text.empty()) {
    return;
  }
  if (!pieces_.empty() && pieces_.back().style == style) {
    pieces_.back().text.append(text);
  } else {
    pieces_.push_back({style, std::string(text)});
  }
}

std::string StyledText::render(bool colour) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (colour) {
      out.append(kReset).append(style_sequence(piece.style));
    }
    out.append(piece.text);
    if (colour) {
      out.append(kReset);
    }
  }
  return out;
}

}  // namespace kelvane
