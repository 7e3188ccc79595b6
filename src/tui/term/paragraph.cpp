/*
 * Clips the target to the buffer, then draws as many lines as there are rows; surplus lines are
 * dropped and spare rows left untouched.
 */
#include "tui/term/paragraph.hpp"

#include <algorithm>

namespace plovrek::tui::term {

void Paragraph::render(const Rect& target, Buffer& buffer) const {
  const Rect area = target.intersection(buffer.area());
  if (area.empty()) return;
  const std::size_t rows = std::min<std::size_t>(lines_.size(), area.height);
  for (std::size_t i = 0; i < rows; ++i) {
    buffer.set_line(area.x, static_cast<std::uint16_t>(area.y + i), lines_[i], area.width);
  }
}

}  // namespace plovrek::tui::term
