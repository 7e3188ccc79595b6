#pragma once

#include <cstdint>
#include <vector>

#include "tui/term/geometry.hpp"

namespace plovrek::tui::term {

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min, Percentage };
  Kind kind;
  std::uint16_t value;

  static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
  static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

// Splits an area into consecutive parts, top to bottom or left to right. Each part first gets
// its constraint's size (Length and Min their value, Percentage that share of the area, cut
// to whole cells). Space left over goes to the Min parts, shared evenly with the remainder to
// the earliest, or to the last part when there is no Min part. When the sizes add up to more
// than the area, parts are given their size in order until the space runs out, so the later
// parts shrink first, down to zero. No part reaches outside the area.
class Layout {
 public:
  Layout(Direction direction, std::vector<Constraint> constraints)
      : direction_(direction), constraints_(std::move(constraints)) {}
  static Layout vertical(std::vector<Constraint> c) { return {Direction::Vertical, std::move(c)}; }
  static Layout horizontal(std::vector<Constraint> c) {
    return {Direction::Horizontal, std::move(c)};
  }

  std::vector<Rect> split(const Rect& area) const;

 private:
  Direction direction_;
  std::vector<Constraint> constraints_;
};

}  // namespace plovrek::tui::term
