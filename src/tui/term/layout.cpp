/*
 * Works out sizes along the split direction first and then lays the parts end to end. One pass
 * gives each part the size it asks for, the next hands out the surplus or cuts the excess, and the
 * last builds rectangles that keep the area's full extent in the other direction.
 */
#include "tui/term/layout.hpp"

#include <algorithm>

namespace plovrek::tui::term {

std::vector<Rect> Layout::split(const Rect& area) const {
  const std::uint32_t total = direction_ == Direction::Vertical ? area.height : area.width;
  const std::size_t n = constraints_.size();
  std::vector<std::uint32_t> sizes(n);
  std::uint64_t sum = 0;
  std::size_t min_parts = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Constraint& c = constraints_[i];
    switch (c.kind) {
      case Constraint::Kind::Length:
        sizes[i] = c.value;
        break;
      case Constraint::Kind::Min:
        sizes[i] = c.value;
        ++min_parts;
        break;
      case Constraint::Kind::Percentage:
        // Multiplying before dividing keeps precision: 33 percent of 10 cells is 330 / 100, so 3.
        sizes[i] = total * std::min<std::uint32_t>(c.value, 100) / 100;
        break;
    }
    sum += sizes[i];
  }

  if (sum <= total) {
    std::uint32_t extra = static_cast<std::uint32_t>(total - sum);
    if (min_parts > 0) {
      // With 11 spare cells and three Min parts the share is 3 and the remainder 2, so they grow
      // by 4, 4 and 3.
      const std::uint32_t share = extra / static_cast<std::uint32_t>(min_parts);
      std::uint32_t remainder = extra % static_cast<std::uint32_t>(min_parts);
      for (std::size_t i = 0; i < n; ++i) {
        if (constraints_[i].kind != Constraint::Kind::Min) continue;
        sizes[i] += share + (remainder > 0 ? 1 : 0);
        if (remainder > 0) --remainder;
      }
    } else if (n > 0) {
      sizes[n - 1] += extra;
    }
  } else {
    // Sizes 6, 6 and 3 in a total of 10 become 6, 4 and 0.
    std::uint32_t left = total;
    for (auto& size : sizes) {
      size = std::min(size, left);
      left -= size;
    }
  }

  std::vector<Rect> parts;
  parts.reserve(n);
  std::uint32_t offset = 0;
  for (std::uint32_t size : sizes) {
    if (direction_ == Direction::Vertical) {
      parts.push_back(Rect{area.x, static_cast<std::uint16_t>(area.y + offset), area.width,
                           static_cast<std::uint16_t>(size)});
    } else {
      parts.push_back(Rect{static_cast<std::uint16_t>(area.x + offset), area.y,
                           static_cast<std::uint16_t>(size), area.height});
    }
    offset += size;
  }
  return parts;
}

}  // namespace plovrek::tui::term
