/*
 * Draws a frame with a title and works out the area inside it. Positions are computed from the
 * full area and clipped to the buffer, so a frame that is partly outside shows just its visible
 * part.
 */
#include "tui/term/block.hpp"

#include <algorithm>

namespace plovrek::tui::term {

// An area too small for two borders gives an empty rectangle, which callers can test with empty().
// A 10 by 4 area at (2, 1) gives 8 by 2 at (3, 2).
Rect Block::inner(const Rect& area) {
  if (area.width < 2 || area.height < 2) {
    return Rect{area.x, area.y, 0, 0};
  }
  return Rect{static_cast<std::uint16_t>(area.x + 1), static_cast<std::uint16_t>(area.y + 1),
              static_cast<std::uint16_t>(area.width - 2),
              static_cast<std::uint16_t>(area.height - 2)};
}

void Block::render(const Rect& area, Buffer& buffer) const {
  const Rect visible = area.intersection(buffer.area());
  if (visible.empty()) return;
  // The frame's geometry comes from the whole area; only its visible cells are drawn.
  const std::uint32_t left = area.x;
  // Can't wrap below zero: a non-empty intersection means the area itself has width and height.
  const std::uint32_t right = area.right() - 1;
  const std::uint32_t top = area.y;
  const std::uint32_t bottom = area.bottom() - 1;
  auto put = [&](std::uint32_t x, std::uint32_t y, std::string_view s) {
    if (x < visible.x || x >= visible.right() || y < visible.y || y >= visible.bottom()) return;
    buffer.set_string(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), s,
                      border_style_, 1);
  };
  for (std::uint32_t x = visible.x; x < visible.right(); ++x) {
    put(x, top, "─");
    if (bottom != top) put(x, bottom, "─");
  }
  for (std::uint32_t y = visible.y; y < visible.bottom(); ++y) {
    put(left, y, "│");
    if (right != left) put(right, y, "│");
  }
  // Drawn after the edges, because the corners replace edge cells already written.
  put(left, top, "┌");
  if (right != left) put(right, top, "┐");
  if (bottom != top) {
    put(left, bottom, "└");
    if (right != left) put(right, bottom, "┘");
  }
  if (area.width > 2 && top >= visible.y && left + 1 < visible.right()) {
    // For an area 10 wide at x 0 in a buffer 6 wide, room is min(8, 5) = 5.
    const auto room = std::min<std::uint32_t>(area.width - 2, visible.right() - (left + 1));
    buffer.set_line(static_cast<std::uint16_t>(left + 1), static_cast<std::uint16_t>(top), title_,
                    static_cast<std::uint16_t>(room));
  }
}

}  // namespace plovrek::tui::term
