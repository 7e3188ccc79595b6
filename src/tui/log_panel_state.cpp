/*
 * Applies the log keys to the panel's state and keeps its target list in step with the log
 * capture. Each key takes the lock, syncs the targets, then looks up the selected one and changes
 * a level, the selection or the scroll position. Display levels belong to the panel alone, while
 * capture levels are also written back to the capture.
 */
#include "tui/log_panel_state.hpp"

#include <algorithm>

namespace plovrek::tui {

namespace {

constexpr int kMaxLevel = static_cast<int>(utils::log::Level::Trace);

// The pointer leads into `state.targets`, so adding or sorting targets makes it stale.
LogTarget* find_target(LogPanelState& state, std::string_view name) {
  auto it = std::ranges::find(state.targets, name, &LogTarget::name);
  return it == state.targets.end() ? nullptr : &*it;
}

void select_neighbour(LogPanelState& state, int step) {
  auto listed = detail::listed_targets(state);
  if (listed.empty()) return;
  auto it = std::ranges::find(listed, state.selected, &LogTarget::name);
  const auto index = static_cast<int>(it - listed.begin());
  // Stops at both ends instead of wrapping: with 3 listed targets, index 2 and step 1 give
  // clamp(3, 0, 2) = 2.
  const int next = std::clamp(index + step, 0, static_cast<int>(listed.size()) - 1);
  state.selected = listed[static_cast<std::size_t>(next)]->name;
}

}  // namespace

std::shared_ptr<LogPanelState> make_dashboard_log_state() {
  auto state = std::make_shared<LogPanelState>();
  // Set before the key below, whose sync already creates targets with this display level.
  state->default_display_level = kMaxLevel;
  // The selector starts out shown, so one toggle hides it.
  handle_log_key(*state, LogKey::ToggleSelector);
  return state;
}

namespace detail {

void sync_targets(LogPanelState& state, const utils::log::MemoryCapture& capture) {
  for (const auto& [name, level] : capture.targets()) {
    if (LogTarget* known = find_target(state, name)) {
      known->capture_level = level;
    } else {
      state.targets.push_back(LogTarget{name, state.default_display_level, level});
    }
  }
  // Restores name order after the appends, so a new target does not simply land at the end of the
  // selector.
  std::ranges::sort(state.targets, {}, &LogTarget::name);
  auto listed = listed_targets(state);
  // Falls back to the first listed target when the selection is unset or hidden, or to an empty
  // name when nothing is listed.
  if (std::ranges::find(listed, state.selected, &LogTarget::name) == listed.end()) {
    state.selected = listed.empty() ? std::string() : listed.front()->name;
  }
}

std::vector<const LogTarget*> listed_targets(const LogPanelState& state) {
  std::vector<const LogTarget*> out;
  for (const auto& t : state.targets) {
    if (!state.hide_off || t.display_level > 0) out.push_back(&t);
  }
  return out;
}

}  // namespace detail

void handle_log_key(LogPanelState& state, LogKey key, utils::log::MemoryCapture& capture) {
  std::lock_guard lock(state.mutex);
  detail::sync_targets(state, capture);
  // Looked up after the sync, which may move the elements. It is null when no target is listed.
  LogTarget* selected = find_target(state, state.selected);
  // The height is 0 until the first draw; at least 1 makes a page key still move.
  const std::size_t page = std::max<std::size_t>(state.page_height, 1);
  switch (key) {
    case LogKey::ToggleSelector:
      state.selector_shown = !state.selector_shown;
      break;
    case LogKey::ToggleFocus:
      state.focus = !state.focus;
      break;
    case LogKey::ToggleHideOff:
      state.hide_off = !state.hide_off;
      detail::sync_targets(state, capture);  // the selection may have been hidden
      break;
    case LogKey::CaptureUp:
    case LogKey::CaptureDown:
      if (selected != nullptr) {
        const int level =
            std::clamp(selected->capture_level + (key == LogKey::CaptureUp ? 1 : -1), 0, kMaxLevel);
        // The capture gets the new level too; otherwise the next sync would overwrite the panel's
        // copy with the old one.
        capture.set_capture_level(selected->name, level);
        selected->capture_level = level;
      }
      break;
    case LogKey::SelectPrevious:
    case LogKey::SelectNext:
      if (state.selector_shown) select_neighbour(state, key == LogKey::SelectNext ? 1 : -1);
      break;
    case LogKey::DisplayDown:
    case LogKey::DisplayUp:
      if (selected != nullptr) {
        selected->display_level =
            std::clamp(selected->display_level + (key == LogKey::DisplayUp ? 1 : -1), 0, kMaxLevel);
      }
      break;
    case LogKey::PageUp:
      if (!state.page_mode) {
        // Fix the view on what has been captured so far; new lines do not move it.
        state.page_mode = true;
        state.page_anchor = capture.recent_numbered(0).first_sequence;
        state.page_offset = 0;
      }
      // The first press both fixes the anchor and scrolls: with a height of 20 the offset becomes
      // 20, then 40.
      state.page_offset += page;
      break;
    case LogKey::PageDown:
      // The offset is unsigned, so the step is capped: offset 5 with page 20 gives 0 instead of
      // wrapping round. Reaching 0 does not leave page mode.
      if (state.page_mode) state.page_offset -= std::min(state.page_offset, page);
      break;
    case LogKey::Escape:
      state.page_mode = false;
      state.page_offset = 0;
      break;
  }
}

}  // namespace plovrek::tui
