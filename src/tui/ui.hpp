#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "metrics/snapshot.hpp"
#include "tui/app.hpp"
#include "tui/log_panel_state.hpp"
#include "tui/term/buffer.hpp"
#include "tui/term/terminal.hpp"
#include "utils/log.hpp"

namespace plovrek::tui::ui {

// What one frame of the dashboard shows, borrowed from the dashboard state for the draw.
struct DashboardView {
  bool local = true;  // local (serve --stats): log panel; remote (usage): quota panel
  std::string_view server_label;
  std::chrono::seconds uptime{0};
  const metrics::snapshot::MetricsSnapshot* snapshot = nullptr;
  bool show_tokens = false;
  LogPanelState* log_state = nullptr;                     // local; none draws an empty panel
  const metrics::snapshot::QuotaReport* quota = nullptr;  // remote; none when the server sent none
};

// Draws the whole dashboard into the buffer's area: header, cost and request panels,
// per-model gauges, triggered routes, top errors, then the log panel (local) or the quota
// panel (remote). Never fails; rows shrink from the bottom when the screen is too small.
void render_dashboard(
    term::Buffer& buffer, const DashboardView& view,
    const utils::log::MemoryCapture& capture = utils::log::MemoryCapture::instance());

// x as an unsigned 64-bit count: the fraction cut off, negative and not-a-number giving 0,
// 2^64 and above (infinity included) the largest value.
std::uint64_t to_count(double x);

// Whole number with thousands separators: 1234567.9 gives "1,234,567".
std::string format_comma(double x);

// Short token count: "999", "1K" (n / 1000 cut), "2.3M" (x / 1,000,000 with one decimal).
std::string format_compact_tokens(double x);

// "$2.5000"; "$0.0000" for an infinite or not-a-number amount.
std::string format_money(double amount);

// Seconds as "1.50s" from one second up, "250ms" below (rounded), "0ms" when not finite.
std::string format_latency(double seconds);

// "1h 2m 3s" for 3723 seconds.
std::string format_uptime(std::chrono::seconds elapsed);

// Gauge label of a share: the percentage cut to a whole number, right-aligned in 3 columns.
std::string format_share_percent(double share);

// Quota label: the ratio as a percentage rounded to a whole number, not limited.
std::string format_quota_percent(double ratio);

using Entry = std::pair<std::string, double>;

// The panels' order: largest value first; equal values by name in byte order. A value that
// is not a number sorts after every number (then by name), so the order is always total.
void sort_entries(std::vector<Entry>& entries);

// The view of one dashboard state at this moment (uptime from `started_at`).
DashboardView view_of(const TuiApp& app);

// Draws one frame of `app` on the whole screen. A failure of the terminal is an I/O error
// "terminal draw failed: {}".
std::expected<void, error::IoError> draw(term::Terminal& terminal, const TuiApp& app);

}  // namespace plovrek::tui::ui
