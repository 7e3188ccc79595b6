#pragma once

#include <cstdint>

namespace plovrek::tui::term {

// A foreground colour: the terminal's default, a 24-bit colour, or one of the two standard
// colours the dashboard uses (bright black and bright white).
struct Color {
  enum class Kind : std::uint8_t { Default, Rgb, BrightBlack, BrightWhite };

  Kind kind = Kind::Default;
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Color reset() { return Color{}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{Kind::Rgb, r, g, b};
  }
  static constexpr Color bright_black() { return Color{Kind::BrightBlack}; }
  static constexpr Color bright_white() { return Color{Kind::BrightWhite}; }

  friend bool operator==(const Color&, const Color&) = default;
};

struct Style {
  Color fg;
  friend bool operator==(const Style&, const Style&) = default;
};

inline constexpr Style fg(Color color) { return Style{color}; }

}  // namespace plovrek::tui::term
