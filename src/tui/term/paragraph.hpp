#pragma once

#include <vector>

#include "tui/term/buffer.hpp"
#include "tui/term/text.hpp"

namespace plovrek::tui::term {

// Lines of styled spans, left-aligned, one per row from the top; no wrapping: what does not
// fit is cut off at the area's edge.
class Paragraph {
 public:
  explicit Paragraph(std::vector<Line> lines) : lines_(std::move(lines)) {}
  void render(const Rect& area, Buffer& buffer) const;

 private:
  std::vector<Line> lines_;
};

}  // namespace plovrek::tui::term
