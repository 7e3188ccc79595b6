#pragma once

#include "tui/term/buffer.hpp"
#include "tui/term/geometry.hpp"
#include "tui/term/text.hpp"

namespace plovrek::tui::term {

// A frame of single lines around an area (┌ ┐ └ ┘ │ ─) with an optional title set into the
// top border right after the left corner.
class Block {
 public:
  Block& title(Line title) {
    title_ = std::move(title);
    return *this;
  }
  Block& border_style(Style style) {
    border_style_ = style;
    return *this;
  }

  // The area inside the borders.
  static Rect inner(const Rect& area);

  void render(const Rect& area, Buffer& buffer) const;

 private:
  Line title_;
  Style border_style_;
};

}  // namespace plovrek::tui::term
