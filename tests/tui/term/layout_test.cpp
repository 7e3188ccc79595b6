/*
 * Checks how an area is divided among constraints along one direction. The table compares sizes
 * alone, with exact fits, remainders and areas that are too small. The second test looks at
 * positions: parts must touch, stay inside the area and keep its extent in the other direction.
 */
#include "tui/term/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace plovrek::tui::term {
namespace {

using C = Constraint;

// Reduces each part to its extent along the split, the dimension that the constraints govern.
std::vector<std::uint16_t> sizes(const std::vector<Rect>& parts, Direction d) {
  std::vector<std::uint16_t> out;
  for (const auto& r : parts) out.push_back(d == Direction::Vertical ? r.height : r.width);
  return out;
}

TEST(Layout, SplitsByTable) {
  struct Case {
    Direction direction;
    std::uint16_t total;
    std::vector<Constraint> constraints;
    std::vector<std::uint16_t> want;
  };
  const auto V = Direction::Vertical;
  const auto H = Direction::Horizontal;
  // In the first case the fixed rows take 23 of 50, which leaves 27 for the Min part. Half of 141
  // is 70.5, so the first part gets 70 and the last 71. Two Min parts share the 7 columns left of
  // 10 as 4 and 3.
  const std::vector<Case> cases = {
      // The Min part takes what the fixed rows leave.
      {V,
       50,
       {C::length(1), C::length(8), C::length(5), C::length(5), C::min(5), C::length(4)},
       {1, 8, 5, 5, 27, 4}},
      {H, 140, {C::percentage(50), C::percentage(50)}, {70, 70}},
      {H, 141, {C::percentage(50), C::percentage(50)}, {70, 71}},  // remainder to the last
      {H, 140, {C::percentage(60), C::percentage(40)}, {84, 56}},
      {H, 100, {C::percentage(60), C::percentage(40)}, {60, 40}},
      {H, 10, {C::length(3), C::min(1), C::min(1)}, {3, 4, 3}},
      // Too small: the parts are served in order, the later ones shrink first.
      {V, 10, {C::length(1), C::length(8), C::length(5), C::min(5)}, {1, 8, 1, 0}},
      {V, 0, {C::length(1), C::min(5)}, {0, 0}},
      {V, 7, {C::length(1), C::percentage(50), C::min(5)}, {1, 3, 3}},
  };
  for (const auto& c : cases) {
    Rect area = c.direction == V ? Rect{0, 0, 20, c.total} : Rect{0, 0, c.total, 3};
    auto parts = Layout(c.direction, c.constraints).split(area);
    EXPECT_EQ(sizes(parts, c.direction), c.want) << "total " << c.total;
  }
}

TEST(Layout, PartsAreConsecutiveAndStayInsideTheArea) {
  const Rect area{3, 4, 30, 10};
  // The parts ask for at least 14 rows and the area has 10, so staying inside it is put to the
  // test.
  auto parts = Layout::vertical({C::length(4), C::min(2), C::length(8)}).split(area);
  ASSERT_EQ(parts.size(), 3u);
  std::uint32_t y = area.y;
  for (const auto& p : parts) {
    EXPECT_EQ(p.x, area.x);
    EXPECT_EQ(p.width, area.width);
    EXPECT_EQ(p.y, y);
    y += p.height;
    EXPECT_LE(p.bottom(), area.bottom());
  }
  auto cols = Layout::horizontal({C::percentage(50), C::percentage(50)}).split(Rect{5, 1, 9, 2});
  EXPECT_EQ(cols[0], (Rect{5, 1, 4, 2}));
  // Starts at 5 + 4 = 9, where the first column ends, and takes the odd ninth column.
  EXPECT_EQ(cols[1], (Rect{9, 1, 5, 2}));
}

}  // namespace
}  // namespace plovrek::tui::term
