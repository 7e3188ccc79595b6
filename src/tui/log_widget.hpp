#pragma once

#include <array>
#include <optional>
#include <string>

#include "tui/log_panel_state.hpp"
#include "tui/term/buffer.hpp"
#include "tui/term/key.hpp"
#include "utils/log.hpp"

namespace plovrek::tui {

struct LogWidgetOptions {
  std::string title = " Logs ";
  std::string selector_title = " Log Targets ";
  term::Style border_style;
  term::Style title_style;
  std::string time_format = "%H:%M:%S";  // strftime notation, local time
  bool show_target = true;
  std::string separator = " ";
  // Line colours for error, warn, info, debug, trace.
  std::array<term::Color, 5> level_colors = {term::Color::reset(), term::Color::reset(),
                                             term::Color::reset(), term::Color::reset(),
                                             term::Color::reset()};
  term::Style highlight_style{term::Color::bright_white()};  // the selected target's name
};

// One captured event as a log line: time, level, (target,) message and fields `k=v`.
std::string format_log_line(const utils::log::Event& event, const LogWidgetOptions& options);

// Draws the captured lines into `area`, newest last, filtered by each target's display level
// (and by the selected target under focus), with the target selector on the left while it is
// shown. The selector lists each target with its levels: the letters E W I D T for the levels
// captured, bright for those also shown. Takes the state's lock while it draws.
void render_log_widget(
    term::Buffer& buffer, const term::Rect& area, LogPanelState& state,
    const LogWidgetOptions& options,
    const utils::log::MemoryCapture& capture = utils::log::MemoryCapture::instance());

// The log key a terminal key stands for in the dashboard, if any: l, f, space, +, -, the
// arrows, Page Up, Page Down and Esc.
std::optional<LogKey> log_key_for(const term::Key& key);

}  // namespace plovrek::tui
