/*
 * Draws the log panel, formats single log lines and maps terminal keys to log keys.
 * render_log_widget holds the state's mutex for the whole drawing, brings the target list up to
 * date, then splits the area between render_selector and render_lines. Both helpers rely on that
 * lock and take none themselves. render_lines also writes to the state: it stores the page height
 * and the clamped scroll offset.
 */
#include "tui/log_widget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "tui/term/block.hpp"
#include "tui/term/layout.hpp"

namespace plovrek::tui {

namespace {

using term::Color;
using term::Rect;
using term::Style;

// The letter at index i belongs to level i + 1, the same indexing as level_colors, so both must
// keep one order.
constexpr std::string_view kLevelLetters = "EWIDT";

// Returns an empty string when the local time can't be had. strftime gives 0 when the result and
// its terminator don't fit the 64 bytes, so an overlong format also yields an empty time rather
// than a cut one.
std::string format_time(std::chrono::system_clock::time_point time, const std::string& format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return {};
  char out[64];
  const std::size_t n = std::strftime(out, sizeof out, format.c_str(), &local);
  return std::string(out, n);
}

// A target that the state doesn't list yet falls back to the default display level.
int level_of(const LogPanelState& state, std::string_view target) {
  auto it = std::ranges::find(state.targets, target, &LogTarget::name);
  return it == state.targets.end() ? state.default_display_level : it->display_level;
}

void render_selector(term::Buffer& buffer, const Rect& area, const LogPanelState& state,
                     const LogWidgetOptions& options) {
  std::string title = options.selector_title;
  if (state.focus) title += "[focus] ";
  term::Block()
      .title(term::Line(title, options.title_style))
      .border_style(options.border_style)
      .render(area, buffer);
  const Rect inner = term::Block::inner(area);
  if (inner.empty()) return;
  const auto listed = detail::listed_targets(state);
  // A selection that isn't listed gives an index equal to listed.size(). No row reaches it, so
  // nothing is highlighted and the list starts at its top.
  auto selected = std::ranges::find(listed, state.selected, &LogTarget::name);
  const std::size_t selected_index = static_cast<std::size_t>(selected - listed.begin());
  // Scroll so the selected target stays in view.
  std::size_t first = 0;
  if (selected != listed.end() && selected_index >= inner.height) {
    // Puts the selected target on the last row: with height 5 and index 7, first is 3 and rows 3
    // to 7 are drawn.
    first = selected_index + 1 - inner.height;
  }
  for (std::size_t row = 0; row < inner.height && first + row < listed.size(); ++row) {
    const LogTarget& target = *listed[first + row];
    const bool is_selected = first + row == selected_index;
    term::Line line;
    line.spans.push_back(term::Span{is_selected ? "> " : "  ", options.highlight_style});
    for (int level = 1; level <= 5; ++level) {
      const bool captured = level <= target.capture_level;
      const bool shown = captured && level <= target.display_level;
      const Color colour =
          shown ? options.level_colors[static_cast<std::size_t>(level - 1)] : Color::bright_black();
      line.spans.push_back(term::Span{
          captured ? std::string(1, kLevelLetters[static_cast<std::size_t>(level - 1)]) : "-",
          term::fg(colour)});
    }
    line.spans.push_back(term::Span{" ", {}});
    line.spans.push_back(term::Span{target.name, is_selected ? options.highlight_style : Style{}});
    buffer.set_line(inner.x, static_cast<std::uint16_t>(inner.y + row), line, inner.width);
  }
}

void render_lines(term::Buffer& buffer, const Rect& area, LogPanelState& state,
                  const LogWidgetOptions& options, const utils::log::MemoryCapture& capture) {
  term::Block()
      .title(term::Line(options.title, options.title_style))
      .border_style(options.border_style)
      .render(area, buffer);
  const Rect inner = term::Block::inner(area);
  // Stored before the early return, so that the state also learns of a height of zero.
  state.page_height = inner.height;
  if (inner.empty()) return;

  const auto numbered = capture.recent_numbered(capture.capacity());
  // These pointers refer into numbered.events, which must stay alive and unchanged until the lines
  // are drawn.
  std::vector<const utils::log::Event*> lines;
  lines.reserve(numbered.events.size());
  for (std::size_t i = 0; i < numbered.events.size(); ++i) {
    const auto& event = numbered.events[i];
    // In page mode, events from the anchor on are left out, so new arrivals don't move the page.
    // Sequence numbers rise with i, which is why the loop can stop here: first_sequence 100 and
    // anchor 103 keep indices 0 to 2.
    if (state.page_mode && numbered.first_sequence + i >= state.page_anchor) break;
    if (state.focus && event.target != state.selected) continue;
    // A higher number is a more detailed level, so events above the target's display level are
    // hidden.
    if (static_cast<int>(event.level) > level_of(state, event.target)) continue;
    lines.push_back(&event);
  }
  std::size_t end = lines.size();
  if (state.page_mode) {
    // Never scroll back past the page that holds the oldest line.
    const std::size_t most = lines.size() > inner.height ? lines.size() - inner.height : 0;
    // The clamped value is written back, so later paging starts from what is on screen. With 20
    // lines and height 8, most is 12: an offset of 15 becomes 12, end becomes 8 and begin 0.
    state.page_offset = std::min(state.page_offset, most);
    end -= state.page_offset;
  }
  // With fewer lines than rows, begin is 0 and the text starts at the top row.
  const std::size_t begin = end > inner.height ? end - inner.height : 0;
  for (std::size_t i = begin; i < end; ++i) {
    const auto& event = *lines[i];
    const auto level_index = static_cast<std::size_t>(static_cast<int>(event.level) - 1);
    buffer.set_string(inner.x, static_cast<std::uint16_t>(inner.y + (i - begin)),
                      format_log_line(event, options), term::fg(options.level_colors[level_index]),
                      inner.width);
  }
}

}  // namespace

// Pads the level name to five columns so that the text after it lines up. The separator after the
// time is written even if the time came out empty.
std::string format_log_line(const utils::log::Event& event, const LogWidgetOptions& options) {
  std::string line = format_time(event.time, options.time_format);
  line += options.separator;
  fmt::format_to(std::back_inserter(line), "{:<5}", utils::log::level_name(event.level));
  line += options.separator;
  if (options.show_target) {
    line += event.target;
    line += options.separator;
  }
  line += event.message;
  for (const auto& [key, value] : event.fields)
    fmt::format_to(std::back_inserter(line), " {}={}", key, value);
  return line;
}

void render_log_widget(term::Buffer& buffer, const term::Rect& area, LogPanelState& state,
                       const LogWidgetOptions& options, const utils::log::MemoryCapture& capture) {
  std::lock_guard lock(state.mutex);
  // Must come before the width is measured and the rows are drawn, since both read state.targets.
  detail::sync_targets(state, capture);
  Rect lines_area = area;
  if (state.selector_shown) {
    std::size_t longest = 0;
    // Measures state.targets, not just the listed ones, so the selector's width doesn't depend on
    // which targets are listed.
    for (const auto& t : state.targets) longest = std::max(longest, term::display_width(t.name));
    // Borders, marker, five level letters and a blank around the longest name.
    const std::size_t wanted = longest + 10;
    // At most half the area goes to the selector: a longest name of 14 wants 24 columns and gets
    // them in an area of 80, but only 20 in one of 40.
    const auto width = static_cast<std::uint16_t>(std::min<std::size_t>(wanted, area.width / 2));
    auto parts =
        term::Layout::horizontal({term::Constraint::length(width), term::Constraint::min(0)})
            .split(area);
    render_selector(buffer, parts[0], state, options);
    lines_area = parts[1];
  }
  render_lines(buffer, lines_area, state, options, capture);
}

// Decides by key code first and looks at the character only for KeyCode::Char. Modifiers are not
// consulted.
std::optional<LogKey> log_key_for(const term::Key& key) {
  using term::KeyCode;
  switch (key.code) {
    case KeyCode::Up:
      return LogKey::SelectPrevious;
    case KeyCode::Down:
      return LogKey::SelectNext;
    case KeyCode::Left:
      return LogKey::DisplayDown;
    case KeyCode::Right:
      return LogKey::DisplayUp;
    case KeyCode::PageUp:
      return LogKey::PageUp;
    case KeyCode::PageDown:
      return LogKey::PageDown;
    case KeyCode::Esc:
      return LogKey::Escape;
    case KeyCode::Char:
      break;
    default:
      return std::nullopt;
  }
  switch (key.ch) {
    case U'l':
    case U'L':
      return LogKey::ToggleSelector;
    case U'f':
    case U'F':
      return LogKey::ToggleFocus;
    case U' ':
      return LogKey::ToggleHideOff;
    case U'+':
      return LogKey::CaptureUp;
    case U'-':
      return LogKey::CaptureDown;
    default:
      return std::nullopt;
  }
}

}  // namespace plovrek::tui
