// The pieces of the texts that the kernel writes in /proc and /sys: the lines of a file, and
// the fields of a line.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace kelvane {

// The pieces of a text between its separators, in order, as views into the text. An empty
// text has none, and a separator at its very end starts no piece: the lines of "a\nb\n" are
// "a" and "b", as are those of "a\nb". Where empty pieces count (two separators in a row),
// they are handed out too, unless the pieces are words.
class TextPieces {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    // A copy walks the same pieces again; the pieces are values, not references into the
    // text's storage of them, so to the older categories it is an input iterator, as the
    // iterators of the standard's views that make their elements are.
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;

    iterator() = default;  // the end
    iterator(std::string_view text, std::string_view separators, bool words)
        : rest_(text), separators_(separators), words_(words), done_(false) {
      next();
    }

    [[nodiscard]] std::string_view operator*() const { return piece_; }
    iterator& operator++() {
      next();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      next();
      return before;
    }
    // Two iterators of one text are at the same piece when they have the same text left.
    [[nodiscard]] bool operator==(const iterator& other) const {
      return done_ == other.done_ && (done_ || rest_.data() == other.rest_.data());
    }

   private:
    void next() {
      do {
        if (rest_.empty()) {
          done_ = true;
          piece_ = {};
          return;
        }
        const std::size_t end = separator_in(rest_);
        piece_ = rest_.substr(0, end);
        rest_ = end == std::string_view::npos ? rest_.substr(rest_.size()) : rest_.substr(end + 1);
      } while (words_ && piece_.empty());
    }

    // Where the first separator is in `text`. One separator (a line feed) is found with memchr;
    // a few (a space or a tab) a byte at a time: find_first_of would call memchr on the
    // separators for every byte of the text.
    [[nodiscard]] std::size_t separator_in(std::string_view text) const {
      if (separators_.size() == 1) {
        return text.find(separators_.front());
      }
      for (std::size_t at = 0; at < text.size(); ++at) {
        for (const char separator : separators_) {
          if (text[at] == separator) {
            return at;
          }
        }
      }
      return std::string_view::npos;
    }

    std::string_view rest_;
    std::string_view separators_;
    std::string_view piece_;
    bool words_ = false;
    bool done_ = true;
  };

  TextPieces(std::string_view text, std::string_view separators, bool words)
      : text_(text), separators_(separators), words_(words) {}

  [[nodiscard]] iterator begin() const { return iterator(text_, separators_, words_); }
  [[nodiscard]] iterator end() const { return {}; }

 private:
  std::string_view text_;
  std::string_view separators_;
  bool words_;
};

// The lines of `text`, without their line feeds; an empty line between two line feeds counts.
[[nodiscard]] inline TextPieces lines_of(std::string_view text) { return {text, "\n", false}; }

// The words of `line`: what spaces and tabs separate, however many of them.
[[nodiscard]] inline TextPieces words_of(std::string_view line) { return {line, " \t", true}; }

// The fields of `line` at each single space, as mountinfo writes them: two spaces in a row
// enclose an empty field.
[[nodiscard]] inline TextPieces fields_of(std::string_view line) { return {line, " ", false}; }

// The first N words of `line` (words_of); nothing when it has fewer.
template <std::size_t N>
[[nodiscard]] std::optional<std::array<std::string_view, N>> first_words(std::string_view line) {
  std::array<std::string_view, N> words;
  std::size_t count = 0;
  for (const std::string_view word : words_of(line)) {
    words[count++] = word;
    if (count == N) {
      return words;
    }
  }
  return std::nullopt;
}

// The first line of `text`, as a file of /sys holds a single value: up to its line feed.
[[nodiscard]] inline std::string_view first_line(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

// In a text of "KEY:\tVALUE" lines (/proc/PID/status, fdinfo): the value of the first line
// that starts with `key` ("flags:"), without the blanks after the key; nothing when no line does.
[[nodiscard]] inline std::optional<std::string_view> value_of(std::string_view text,
                                                              std::string_view key) {
  for (std::string_view line : lines_of(text)) {
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
      return line;
    }
  }
  return std::nullopt;
}

}  // namespace kelvane
