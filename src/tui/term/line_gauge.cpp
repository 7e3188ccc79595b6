/*
 * Draws the label first and uses the width it took to place the bar, which is painted cell by cell
 * in what remains of the clipped area's top row.
 */
#include "tui/term/line_gauge.hpp"

#include <algorithm>
#include <cmath>

namespace plovrek::tui::term {

void LineGauge::render(const Rect& target, Buffer& buffer) const {
  const Rect area = target.intersection(buffer.area());
  if (area.empty()) return;
  const std::uint16_t used =
      buffer.set_string(area.x, area.y, label_.text, label_.style, area.width);
  // The blank is added only after a visible label; without one the bar starts at the left edge.
  const std::uint32_t start = std::uint32_t{area.x} + used + (used > 0 ? 1 : 0);
  if (start >= area.right()) return;
  const auto width = static_cast<std::uint32_t>(area.right() - start);
  const double r = std::isnan(ratio_) ? 0.0 : std::clamp(ratio_, 0.0, 1.0);
  // Rounds down, so the bar is full only at a ratio of 1: 0.99 of 10 cells fills 9.
  const auto filled = static_cast<std::uint32_t>(std::floor(r * width));
  for (std::uint32_t i = 0; i < width; ++i) {
    const bool on = i < filled;
    buffer.set_string(static_cast<std::uint16_t>(start + i), area.y, on ? "█" : "░",
                      on ? filled_ : unfilled_, 1);
  }
}

}  // namespace plovrek::tui::term
