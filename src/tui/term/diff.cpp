#include "tui/term/diff.hpp"

#include <fmt/format.h>

#include <cassert>
#include <optional>

namespace plovrek::tui::term {

std::string sgr_foreground(const Color& color) {
  switch (color.kind) {
    case Color::Kind::Default:
      return "\x1b[39m";
    case Color::Kind::Rgb:
      return fmt::format("\x1b[38;2;{};{};{}m", color.r, color.g, color.b);
    case Color::Kind::BrightBlack:
      return "\x1b[90m";
    case Color::Kind::BrightWhite:
      return "\x1b[97m";
  }
  return "\x1b[39m";
}

std::string render_diff(const Buffer& previous, const Buffer& next) {
  assert(previous.area() == next.area());
  const Rect area = next.area();
  std::string out;
  Color current;  // every draw starts and ends with the default colour
  // Where the terminal's cursor is after the last symbol written; none before the first.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cursor;
  for (std::uint32_t y = area.y; y < area.bottom(); ++y) {
    for (std::uint32_t x = area.x; x < area.right(); ++x) {
      const Cell& want = next.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
      const Cell& have = previous.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
      // The second half of a wide character is covered when its first half is written.
      if (want == have || want.is_continuation()) continue;
      if (!cursor || cursor->first != x || cursor->second != y) {
        fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
      }
      if (want.fg != current) {
        out += sgr_foreground(want.fg);
        current = want.fg;
      }
      out += want.symbol;
      const bool wide = x + 1 < area.right() &&
                        next.at(static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y))
                            .is_continuation();
      cursor = std::pair{x + (wide ? 2 : 1), y};
    }
  }
  if (current != Color{}) out += sgr_foreground(Color{});
  return out;
}

std::string render_full(const Buffer& next) {
  return "\x1b[2J" + render_diff(Buffer(next.area()), next);
}

}  // namespace plovrek::tui::term
