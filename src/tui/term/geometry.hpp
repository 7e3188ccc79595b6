#pragma once

#include <algorithm>
#include <cstdint>

namespace plovrek::tui::term {

// Terminal size in character cells.
struct Size {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A rectangle of cells; x grows to the right, y downwards, (0, 0) is the top-left cell.
struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  friend bool operator==(const Rect&, const Rect&) = default;

  bool empty() const { return width == 0 || height == 0; }
  std::uint32_t right() const { return std::uint32_t{x} + width; }    // one past the last column
  std::uint32_t bottom() const { return std::uint32_t{y} + height; }  // one past the last row

  // The part of this rectangle that also lies inside `other` (empty when they do not meet).
  Rect intersection(const Rect& other) const {
    std::uint32_t x0 = std::max(x, other.x);
    std::uint32_t y0 = std::max(y, other.y);
    std::uint32_t x1 = std::min(right(), other.right());
    std::uint32_t y1 = std::min(bottom(), other.bottom());
    if (x1 <= x0 || y1 <= y0)
      return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), 0, 0};
    return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0),
                static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0)};
  }

  // One line of this rectangle (empty when `row` is outside it).
  Rect row(std::uint16_t row_index) const {
    if (row_index >= height) return Rect{x, y, 0, 0};
    return Rect{x, static_cast<std::uint16_t>(y + row_index), width, 1};
  }
};

}  // namespace plovrek::tui::term
