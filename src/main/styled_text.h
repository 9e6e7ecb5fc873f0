// Text assembled from styled pieces, written plain or with terminal colour sequences.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

enum class Style {
  plain,
  good,     // green: names the user can type, the program name
  warning,  // yellow: headings, the argument an error is about
  error,    // bold red: "error:"
};

class StyledText {
 public:
  // Appends `text` in `style`; joins it to the last piece when that has the same style.
  void add(Style style, std::string_view text);
  void plain(std::string_view text) { add(Style::plain, text); }

  // Without colour the pieces' texts one after another. With colour each piece, a plain
  // one too, stands between two reset sequences, its style's sequences after the first.
  [[nodiscard]] std::string render(bool colour) const;

 private:
  struct Piece {
    Style style;
    std::string text;
  };
  std::vector<Piece> pieces_;
};

}  // namespace kelvane
