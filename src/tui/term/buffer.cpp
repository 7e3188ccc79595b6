/*
 * Holds a grid of cells, row by row, and writes clipped text into it. set_line passes each span to
 * set_string, which passes each symbol to put. A symbol two columns wide fills its first cell and
 * leaves the second with an empty text as its continuation; put keeps such pairs whole.
 */
#include "tui/term/buffer.hpp"

#include <cassert>

namespace plovrek::tui::term {

Buffer::Buffer(Rect area) : area_(area), cells_(std::size_t{area.width} * area.height) {}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
  assert(x >= area_.x && x < area_.right() && y >= area_.y && y < area_.bottom());
  // Coordinates are absolute: in an area at (2, 1) of width 10, the cell (4, 3) has index 2 * 10 +
  // 2 = 22.
  return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

Cell& Buffer::cell(std::uint16_t x, std::uint16_t y) {
  // Casting const away is allowed because this object is not const here.
  return const_cast<Cell&>(static_cast<const Buffer&>(*this).at(x, y));
}

void Buffer::clear() {
  for (auto& c : cells_) c = Cell{};
}

void Buffer::put(std::uint16_t x, std::uint16_t y, const Symbol& symbol, Color fg) {
  // Overwriting half of a wide character blanks its other half, so no half is left orphaned.
  Cell& target = cell(x, y);
  // (assign(1, ' ') rather than = " ": g++ 12 warns falsely about the latter.)
  if (target.is_continuation() && x > area_.x) cell(x - 1, y).symbol.assign(1, ' ');
  auto clear_continuation_at = [&](std::uint32_t cx) {
    if (cx < area_.right() && cell(static_cast<std::uint16_t>(cx), y).is_continuation()) {
      cell(static_cast<std::uint16_t>(cx), y).symbol.assign(1, ' ');
    }
  };
  clear_continuation_at(std::uint32_t{x} + 1);
  target.symbol = symbol.text;
  target.fg = fg;
  if (symbol.width == 2) {
    // The second half may land on the first half of another wide symbol, whose continuation would
    // then be orphaned.
    clear_continuation_at(std::uint32_t{x} + 2);
    // Needs x + 1 inside the area, which set_string ensures by its limit check.
    Cell& second = cell(static_cast<std::uint16_t>(x + 1), y);
    second.symbol.clear();
    second.fg = fg;
  }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 Style style, std::uint16_t max_width) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x || x >= area_.right()) return 0;
  // Added in 32 bits, so a large max_width can't wrap around.
  const std::uint32_t limit = std::min<std::uint32_t>(area_.right(), std::uint32_t{x} + max_width);
  std::uint32_t cx = x;
  while (auto symbol = next_symbol(text)) {
    // A wide symbol that would be cut is not written: at column 9 with limit 10, 9 + 2 exceeds 10
    // and the text ends there.
    if (cx + symbol->width > limit) break;
    put(static_cast<std::uint16_t>(cx), y, *symbol, style.fg);
    cx += symbol->width;
  }
  return static_cast<std::uint16_t>(cx - x);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                               std::uint16_t max_width) {
  std::uint16_t used = 0;
  for (const auto& span : line.spans) {
    if (used >= max_width) break;
    used += set_string(static_cast<std::uint16_t>(x + used), y, span.text, span.style,
                       static_cast<std::uint16_t>(max_width - used));
  }
  return used;
}

// Continuation cells add nothing, so a wide symbol appears once. A row outside the area gives an
// empty string.
std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  if (y < area_.y || y >= area_.bottom()) return out;
  for (std::uint32_t x = area_.x; x < area_.right(); ++x) {
    out += at(static_cast<std::uint16_t>(x), y).symbol;
  }
  return out;
}

}  // namespace plovrek::tui::term
