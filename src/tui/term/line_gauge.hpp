#pragma once

#include "tui/term/buffer.hpp"
#include "tui/term/text.hpp"

namespace plovrek::tui::term {

// A one-line gauge: the label, a blank, then a bar across the rest of the line whose first
// `ratio` part is drawn with █ in the filled colour and the rest with ░ (dark grey unless
// set). The ratio is limited to 0..1; not-a-number counts as 0.
class LineGauge {
 public:
  LineGauge& ratio(double r) {
    ratio_ = r;
    return *this;
  }
  LineGauge& label(Span label) {
    label_ = std::move(label);
    return *this;
  }
  LineGauge& filled_style(Style style) {
    filled_ = style;
    return *this;
  }
  LineGauge& unfilled_style(Style style) {
    unfilled_ = style;
    return *this;
  }

  void render(const Rect& area, Buffer& buffer) const;

 private:
  double ratio_ = 0.0;
  Span label_;
  Style filled_;
  Style unfilled_{Color::bright_black()};
};

}  // namespace plovrek::tui::term
