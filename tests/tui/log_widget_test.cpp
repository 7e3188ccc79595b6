/*
 * Checks the log panel as a user sees it: events go into a MemoryCapture, keys change the panel
 * state or the capture levels, and the widget is drawn into an off-screen buffer whose rows and
 * colours are compared. Two filters act one after the other. The capture level decides what is
 * stored and the display level which stored lines are shown, so only the first loses events. Panel
 * state and capture live as long as one test, which makes the order of pushes, keys and draws part
 * of each expectation.
 */
#include "tui/log_widget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace plovrek::tui {
namespace {

using utils::log::Event;
using utils::log::Level;
using utils::log::MemoryCapture;

// 2024-05-01T12:34:56Z
const auto kTime = std::chrono::system_clock::from_time_t(1714566896);

class LogWidget : public ::testing::Test {
 protected:
  // Lines show local time, so the zone is fixed before anything is formatted; tzset makes the C
  // library take up the new value. The shared timestamp then reads 12:34:56 on any machine.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // All events carry the same time, so the order of the lines comes from the order of the pushes.
  void push(Level level, std::string target, std::string message, utils::log::Fields fields = {}) {
    capture.push(Event{kTime, level, std::move(target), std::move(message), std::move(fields)});
  }

  // Draws the widget into a fresh buffer of `width` x `height` and returns its rows.
  std::vector<std::string> draw(std::uint16_t width, std::uint16_t height) {
    // The buffer is new for each draw, so whatever persists between two draws, such as a held
    // page, comes from the panel state. Trailing blanks are cut from the rows returned.
    buffer = term::Buffer(term::Rect{0, 0, width, height});
    render_log_widget(buffer, buffer.area(), *state, options, capture);
    std::vector<std::string> rows;
    for (std::uint16_t y = 0; y < height; ++y) {
      std::string row = buffer.row_text(y);
      while (!row.empty() && row.back() == ' ') row.pop_back();
      rows.push_back(row);
    }
    return rows;
  }

  void key(LogKey k) { handle_log_key(*state, k, capture); }

  MemoryCapture capture;
  std::shared_ptr<LogPanelState> state = make_dashboard_log_state();
  LogWidgetOptions options = [] {
    LogWidgetOptions o;
    o.title = " Logs ";
    o.show_target = false;
    // One colour per level, from Error to Trace. The tests count on the first for Error, the third
    // for Info and the last for Trace.
    o.level_colors = {term::Color::rgb(240, 100, 100), term::Color::rgb(255, 140, 50),
                      term::Color::rgb(255, 184, 152), term::Color::rgb(190, 80, 170),
                      term::Color::bright_black()};
    return o;
  }();
  term::Buffer buffer;
};

TEST_F(LogWidget, CaptureFiltersPerTargetAndNumbersWhatItKeeps) {
  push(Level::Info, "b::two", "kept 1");
  // A level can be set for a target that has not logged yet. The targets come back sorted by name,
  // so a::one precedes b::two although b::two logged first.
  capture.set_capture_level("a::one", static_cast<int>(Level::Warn));
  push(Level::Info, "a::one", "dropped");
  push(Level::Warn, "a::one", "kept 2");
  auto targets = capture.targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].target, "a::one");
  EXPECT_EQ(targets[0].level, 2);
  EXPECT_EQ(targets[1].level, 5);  // trace until changed
  // The dropped event used up no number: the two kept ones are 0 and 1, so asking for just the
  // newest starts at 1.
  auto recent = capture.recent_numbered(10);
  EXPECT_EQ(recent.first_sequence, 0u);
  ASSERT_EQ(recent.events.size(), 2u);
  EXPECT_EQ(recent.events[1].message, "kept 2");
  EXPECT_EQ(capture.recent_numbered(1).first_sequence, 1u);
  // A level above the highest is clamped to 5.
  capture.set_capture_level("a::one", 9);
  EXPECT_EQ(capture.capture_level("a::one"), 5);
}

TEST_F(LogWidget, LineShowsLocalTimeLevelMessageAndFields) {
  Event e{kTime, Level::Warn, "plovrek::cli", "Server error", {{"error", "boom"}}};
  // Level names are padded to five characters, hence two spaces after WARN.
  EXPECT_EQ(format_log_line(e, options), "12:34:56 WARN  Server error error=boom");
  options.show_target = true;
  EXPECT_EQ(format_log_line(e, options), "12:34:56 WARN  plovrek::cli Server error error=boom");
}

TEST_F(LogWidget, DrawsNewestLinesLastColouredByLevelWithControlsReplaced) {
  push(Level::Error, "t", "one");
  push(Level::Info, "t", "two\x1b[2J");
  push(Level::Trace, "t", "three");
  // A height of 4 leaves two lines inside the frame, so the oldest event falls off the top.
  auto rows = draw(40, 4);
  EXPECT_EQ(rows[0], "┌ Logs ────────────────────────────────┐");
  // The escape byte becomes U+FFFD, which keeps a logged message from controlling the terminal;
  // the rest of the sequence is left as plain text.
  EXPECT_EQ(rows[1], "│12:34:56 INFO  two\uFFFD[2J                │");
  EXPECT_EQ(rows[2], "│12:34:56 TRACE three                  │");
  EXPECT_EQ(buffer.at(1, 1).fg, term::Color::rgb(255, 184, 152));
  EXPECT_EQ(buffer.at(1, 2).fg, term::Color::bright_black());
}

TEST_F(LogWidget, DisplayLevelAndFocusFilterTheSelectedTarget) {
  push(Level::Debug, "a", "a-debug");
  push(Level::Info, "b", "b-info");
  push(Level::Info, "a", "a-info");
  key(LogKey::DisplayDown);  // the first target, "a", is selected: trace to debug
  key(LogKey::DisplayDown);  // debug to info: a's debug line is no longer shown
  // Only a's debug line disappears. The display level belongs to the selected target, so b keeps
  // its own.
  auto rows = draw(40, 5);
  EXPECT_NE(rows[1].find("b-info"), std::string::npos);
  EXPECT_NE(rows[2].find("a-info"), std::string::npos);
  // Focus leaves only the selected target's lines, so b-info goes and the second row is blank.
  key(LogKey::ToggleFocus);
  rows = draw(40, 5);
  EXPECT_NE(rows[1].find("a-info"), std::string::npos);
  EXPECT_EQ(rows[2], "│                                      │");
}

TEST_F(LogWidget, SelectorListsTargetsAndMovesOnlyWhileShown) {
  push(Level::Info, "alpha", "x");
  push(Level::Info, "beta", "y");
  key(LogKey::SelectNext);  // selector hidden: no effect
  {
    // Direct reads of the panel state take its mutex, and the braces release it before the next
    // key is handled.
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->selected, "alpha");
  }
  key(LogKey::ToggleSelector);
  key(LogKey::SelectNext);
  key(LogKey::DisplayDown);
  key(LogKey::DisplayDown);
  // Lowers beta's capture level from trace to debug, which turns its T into a dash. The two
  // display steps before it went from trace to info.
  key(LogKey::CaptureDown);
  auto rows = draw(60, 5);
  EXPECT_TRUE(rows[1].starts_with("│  EWIDT alpha││12:34")) << rows[1];
  EXPECT_TRUE(rows[2].starts_with("│> EWID- beta │")) << rows[2];
  EXPECT_EQ(capture.capture_level("beta"), 4);
  // The letters of levels captured but not shown are dark; shown ones take the level colour.
  EXPECT_EQ(buffer.at(3, 2).fg, term::Color::rgb(240, 100, 100));
  // Column 6 holds the D: debug is still captured but, with the display level at info, not shown.
  EXPECT_EQ(buffer.at(6, 2).fg, term::Color::bright_black());
  key(LogKey::DisplayDown);
  key(LogKey::DisplayDown);
  key(LogKey::DisplayDown);  // beta's display level is now off
  key(LogKey::ToggleHideOff);
  // With beta hidden, the selection mark moves to alpha, so the keys still have a visible target.
  rows = draw(60, 5);
  EXPECT_TRUE(rows[1].starts_with("│> EWIDT alpha││12:34")) << rows[1];
  EXPECT_TRUE(rows[2].starts_with("│             │")) << rows[2];
}

TEST_F(LogWidget, CaptureKeysChangeWhatTheCaptureKeeps) {
  // This first event makes the target known, so that the capture keys below have something
  // selected to act on.
  push(Level::Info, "only", "first");
  key(LogKey::CaptureDown);
  key(LogKey::CaptureDown);
  key(LogKey::CaptureDown);  // trace to warn
  push(Level::Info, "only", "not kept");
  push(Level::Warn, "only", "kept");
  // Back from warn to info. It affects later events only: the info event dropped in between does
  // not return, so three of the four are stored.
  key(LogKey::CaptureUp);
  push(Level::Info, "only", "kept again");
  auto recent = capture.recent(10);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[1].message, "kept");
  EXPECT_EQ(recent[2].message, "kept again");
}

TEST_F(LogWidget, PageModeHoldsTheViewUntilEscape) {
  for (int i = 1; i <= 20; ++i) push(Level::Info, "t", fmt::format("line {}", i));
  // The final row is the lower border, so the newest visible line is the one before it.
  auto last = [&](const std::vector<std::string>& rows) { return rows[rows.size() - 2]; };
  auto rows = draw(30, 6);  // four lines inside the frame
  EXPECT_NE(last(rows).find("line 20"), std::string::npos);
  key(LogKey::PageUp);
  push(Level::Info, "t", "line 21");
  rows = draw(30, 6);
  EXPECT_NE(rows[1].find("line 13"), std::string::npos);
  EXPECT_NE(last(rows).find("line 16"), std::string::npos);
  for (int i = 0; i < 10; ++i) key(LogKey::PageUp);  // no further back than the oldest page
  rows = draw(30, 6);
  EXPECT_NE(rows[1].find("line 1 "), std::string::npos);
  key(LogKey::PageDown);
  rows = draw(30, 6);
  EXPECT_NE(rows[1].find("line 5"), std::string::npos);
  // Paging down ends at 17-20, the newest page when the hold began. Only Escape goes back to
  // following new lines.
  for (int i = 0; i < 10; ++i) key(LogKey::PageDown);
  rows = draw(30, 6);
  EXPECT_NE(last(rows).find("line 20"), std::string::npos);  // still held: 21 is not shown
  key(LogKey::Escape);
  rows = draw(30, 6);
  EXPECT_NE(last(rows).find("line 21"), std::string::npos);
}

TEST(LogKeys, DashboardKeysMapToLogKeys) {
  using term::Key;
  using term::KeyCode;
  EXPECT_EQ(log_key_for(Key::character(U'l')), LogKey::ToggleSelector);
  EXPECT_EQ(log_key_for(Key::character(U'L')), LogKey::ToggleSelector);
  EXPECT_EQ(log_key_for(Key::character(U'f')), LogKey::ToggleFocus);
  EXPECT_EQ(log_key_for(Key::character(U' ')), LogKey::ToggleHideOff);
  EXPECT_EQ(log_key_for(Key::character(U'+')), LogKey::CaptureUp);
  EXPECT_EQ(log_key_for(Key::character(U'-')), LogKey::CaptureDown);
  EXPECT_EQ(log_key_for(Key::of(KeyCode::Up)), LogKey::SelectPrevious);
  EXPECT_EQ(log_key_for(Key::of(KeyCode::Down)), LogKey::SelectNext);
  EXPECT_EQ(log_key_for(Key::of(KeyCode::Left)), LogKey::DisplayDown);
  EXPECT_EQ(log_key_for(Key::of(KeyCode::Right)), LogKey::DisplayUp);
  EXPECT_EQ(log_key_for(Key::of(KeyCode::PageUp)), LogKey::PageUp);
  EXPECT_EQ(log_key_for(Key::of(KeyCode::PageDown)), LogKey::PageDown);
  EXPECT_EQ(log_key_for(Key::of(KeyCode::Esc)), LogKey::Escape);
  // Keys without a meaning for the log panel give no value, so the caller can tell them from log
  // keys.
  EXPECT_EQ(log_key_for(Key::character(U'q')), std::nullopt);
  EXPECT_EQ(log_key_for(Key::of(KeyCode::Backspace)), std::nullopt);
}

}  // namespace
}  // namespace plovrek::tui
