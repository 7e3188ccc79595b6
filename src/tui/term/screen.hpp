#pragma once

#include <string_view>

namespace plovrek::tui::term {

// xterm's alternate screen buffer: entering keeps the normal screen's content, leaving
// brings it back.
inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";

}  // namespace plovrek::tui::term
