#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log.hpp"

namespace plovrek::tui {

// The log keys of the dashboard, as the log widget understands them.
enum class LogKey {
  ToggleSelector,  // show or hide the target selector
  ToggleFocus,     // show only the lines of the selected target
  ToggleHideOff,   // hide targets whose display level is off from the selector
  CaptureUp,       // capture level of the selected target one more detailed
  CaptureDown,
  SelectPrevious,  // only while the selector is shown
  SelectNext,
  DisplayDown,  // display level of the selected target one less detailed
  DisplayUp,
  PageUp,    // enter page mode, one page back
  PageDown,  // in page mode, one page forward
  Escape,    // leave page mode, follow new lines again
};

// Levels are 0 (off) to 5 (trace), as utils::log::Level numbers them.
struct LogTarget {
  std::string name;
  int display_level;  // lines more detailed than this are not shown
  int capture_level;  // as the capture last reported it
};

// State of one dashboard's log panel, shared between the dashboard state, the key handler and
// the widget. Every read and change holds `mutex` for its whole duration.
struct LogPanelState {
  mutable std::mutex mutex;

  int default_display_level = static_cast<int>(utils::log::Level::Info);  // for new targets
  std::vector<LogTarget> targets;  // sorted by name; filled from the capture's targets
  bool selector_shown = true;
  std::string selected;  // name of the selected target; empty before any target is known
  bool focus = false;
  bool hide_off = false;
  bool page_mode = false;
  std::uint64_t page_anchor = 0;  // page mode: only lines numbered below this are shown
  std::size_t page_offset = 0;    // page mode: lines scrolled back from the anchor
  std::size_t page_height = 0;    // lines of the log area at the last draw
};

// The dashboard's panel: every level shown, the target selector hidden.
std::shared_ptr<LogPanelState> make_dashboard_log_state();

// Applies one log key; takes the state's lock. Capture-level keys change the capture itself.
void handle_log_key(LogPanelState& state, LogKey key,
                    utils::log::MemoryCapture& capture = utils::log::MemoryCapture::instance());

namespace detail {
// With the lock held: adds the capture's new targets, refreshes capture levels and keeps the
// selection on a target the selector lists.
void sync_targets(LogPanelState& state, const utils::log::MemoryCapture& capture);
// With the lock held: the targets the selector lists (all, or those not off under hide-off).
std::vector<const LogTarget*> listed_targets(const LogPanelState& state);
}  // namespace detail

}  // namespace plovrek::tui
