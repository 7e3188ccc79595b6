#pragma once

#include <string>

#include "tui/term/buffer.hpp"

namespace plovrek::tui::term {

// Bytes that turn a screen showing `previous` into one showing `next` (same area): for each
// run of changed cells one absolute cursor move, a colour change only where the colour
// differs, then the symbols. The colour is reset to the default at the end. Every run is
// placed absolutely because output post-processing is off in raw mode.
std::string render_diff(const Buffer& previous, const Buffer& next);

// Clears the screen and draws every non-blank cell of `next`.
std::string render_full(const Buffer& next);

// The select-graphic-rendition sequence that sets `color` as the foreground.
std::string sgr_foreground(const Color& color);

}  // namespace plovrek::tui::term
