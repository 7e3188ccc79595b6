#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/term/style.hpp"

namespace plovrek::tui::term {

// A run of text in one style.
struct Span {
  std::string text;
  Style style;
};

// One line of styled spans, drawn left to right.
struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}  // NOLINT: a list of spans reads as a line
  Line(std::string text, Style style = {}) : spans{Span{std::move(text), style}} {}
};

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;  // bytes consumed, at least 1 for non-empty input
};

// Decodes the first code point of `text` (which must not be empty). A malformed, overlong,
// surrogate or truncated sequence gives U+FFFD and consumes one byte.
DecodedCodePoint decode_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);

// C0 controls, DEL and C1 controls: never written to the terminal as they are.
bool is_control(char32_t code_point);

// Display columns of one code point: 0 for combining marks and other zero-width characters,
// 2 for wide and full-width characters, else 1. A control counts 1, as the U+FFFD it becomes.
int char_width(char32_t code_point);

// Columns the text occupies once drawn (controls as U+FFFD, zero-width characters joined to
// the character before them).
std::size_t display_width(std::string_view text);

// What one cell (or two, for a wide character) shows: a base character followed by the
// zero-width characters that combine with it, controls already replaced by U+FFFD.
struct Symbol {
  std::string text;
  std::uint8_t width;  // 1 or 2
};

// Takes the next symbol off the front of `rest`; nullopt once nothing drawable is left.
// Zero-width characters with no base character before them are dropped.
std::optional<Symbol> next_symbol(std::string_view& rest);

// The text padded with spaces to `width` columns, aligned left or right; longer text is
// returned unchanged.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace plovrek::tui::term
