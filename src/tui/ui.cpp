/*
 * Draws the dashboard from a DashboardView, which view_of fills from the app for one frame. draw
 * hands the terminal a callback that runs render_dashboard; this splits the buffer into stacked
 * rows and gives each area to one panel function. The panels with named entries sort them, then
 * format the figures with the helpers at the top and paint text and gauges. The figures are
 * doubles, so the helpers also have to give NaN and infinity a printable form.
 */
#include "tui/ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tui/log_widget.hpp"
#include "tui/term/block.hpp"
#include "tui/term/layout.hpp"
#include "tui/term/line_gauge.hpp"
#include "tui/term/paragraph.hpp"
#include "utils/logo.hpp"
#include "utils/version.hpp"

namespace plovrek::tui::ui {

std::uint64_t to_count(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  // This is 2^64 as a double. The largest uint64_t has no exact double and would round up to it,
  // and casting a double this large to uint64_t is undefined, so the test must come before the
  // cast.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::string format_comma(double x) {
  const std::string digits = std::to_string(to_count(x));
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in front of a digit when the count of digits left is a multiple of three: for
    // 1234567 that is at i = 1 and i = 4, with 6 and 3 left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_compact_tokens(double x) {
  const std::uint64_t n = to_count(x);
  if (n >= 1'000'000) {
    // The division is on x, so 2,345,678 reads 2.3M; an infinite x reads as the largest count.
    const double value = std::isfinite(x) ? x : static_cast<double>(n);
    return fmt::format("{:.1f}M", value / 1'000'000.0);
  }
  // The thresholds use the cut count, so 999.9 reads 999, and 999,999 reads 999K because it is
  // still below the M branch.
  if (n < 1000) return std::to_string(n);
  return fmt::format("{}K", n / 1000);
}

std::string format_money(double amount) {
  if (!std::isfinite(amount)) return "$0.0000";
  return fmt::format("${:.4f}", amount);
}

std::string format_latency(double seconds) {
  if (!std::isfinite(seconds)) return "0ms";
  if (seconds >= 1.0) return fmt::format("{:.2f}s", seconds);
  // Rounds to the nearest millisecond: 0.0126 seconds reads 13ms.
  return fmt::format("{}ms", static_cast<long long>(std::round(seconds * 1000.0)));
}

std::string format_uptime(std::chrono::seconds elapsed) {
  // A negative span is held at zero. Hours are not folded into days, so 90,000 seconds reads 25h
  // 0m 0s.
  const long long s = std::max<long long>(elapsed.count(), 0);
  return fmt::format("{}h {}m {}s", s / 3600, (s % 3600) / 60, s % 60);
}

std::string format_share_percent(double share) {
  const double percent = share * 100.0;
  // The finite test guards the cast, since converting NaN or infinity to an integer is undefined.
  // Cutting keeps a share just short of the whole below 100: 0.999 reads 99%.
  const long long whole = std::isfinite(percent) ? static_cast<long long>(std::trunc(percent)) : 0;
  return fmt::format("{:>3}%", whole);
}

std::string format_quota_percent(double ratio) {
  // Rounded, unlike the share label: 0.999 reads 100% here, and 1.25 reads 125%.
  const double percent = std::round(ratio * 100.0);
  const long long whole = std::isfinite(percent) ? static_cast<long long>(percent) : 0;
  return fmt::format("{:>3}%", whole);
}

void sort_entries(std::vector<Entry>& entries) {
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    const bool a_nan = std::isnan(a.second);
    const bool b_nan = std::isnan(b.second);
    // NaN compares false with every number, which would break the strict weak ordering the sort
    // relies on, so it is settled first. When exactly one side is NaN, a goes first if b is the
    // NaN.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
}

}  // namespace plovrek::tui::ui

namespace plovrek::tui::ui {

namespace {

using metrics::snapshot::MetricsSnapshot;
using metrics::snapshot::QuotaReport;
using term::Color;
using term::Constraint;
using term::Layout;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;

constexpr Color kOrange = Color::rgb(255, 140, 50);
constexpr Color kCoral = Color::rgb(255, 120, 70);
constexpr Color kRed = Color::rgb(240, 100, 100);
constexpr Color kRose = Color::rgb(220, 85, 130);
constexpr Color kPurple = Color::rgb(190, 80, 170);
constexpr Color kPeach = Color::rgb(255, 184, 152);
constexpr Color kGreen = Color::rgb(120, 200, 130);
constexpr Color kDarkGrey = Color::bright_black();
constexpr Color kWhite = Color::bright_white();

// The drawing code indexes these palettes with a literal i % 5 and i % 4. Those must change along
// with the sizes here, or colours go unused or the index runs past the end.
constexpr std::array<Color, 5> kBannerPalette = {kOrange, kCoral, kRed, kRose, kPurple};
constexpr std::array<Color, 4> kGaugePalette = {kOrange, kRed, kRose, kPurple};

Span span(std::string text, Color colour = Color{}) {
  return Span{std::move(text), term::fg(colour)};
}

// A panel's frame; returns the area inside it.
Rect panel(term::Buffer& buffer, const Rect& area, std::string title) {
  term::Block()
      .title(Line(std::move(title), term::fg(kPeach)))
      .border_style(term::fg(kRose))
      .render(area, buffer);
  return term::Block::inner(area);
}

// One line: text spans on the left, a gauge on the right.
void gauge_row(term::Buffer& buffer, const Rect& row, Line text, double ratio, Color bar,
               Span label, std::uint16_t left_percent = 50) {
  // left_percent must not exceed 100: a negative difference would wrap in the cast to uint16_t.
  auto halves =
      Layout::horizontal({Constraint::percentage(left_percent),
                          Constraint::percentage(static_cast<std::uint16_t>(100 - left_percent))})
          .split(row);
  term::Paragraph({std::move(text)}).render(halves[0], buffer);
  term::LineGauge()
      .ratio(ratio)
      .label(std::move(label))
      .filled_style(term::fg(bar))
      .render(halves[1], buffer);
}

// Measures display columns, as pad_right does, so the figures after the names line up even when a
// name holds wide characters. Entries that will not fit in the panel count too.
std::size_t longest_name(const std::vector<Entry>& entries) {
  std::size_t width = 0;
  for (const auto& [name, value] : entries) width = std::max(width, term::display_width(name));
  return width;
}

// A single NaN value makes the total NaN. The callers test total > 0.0, which is then false, so
// their shares all become 0.
double sum_of(const std::vector<Entry>& entries) {
  double total = 0.0;
  for (const auto& [name, value] : entries) total += value;
  return total;
}

// The logo rows plus the three lines added here have to fit the fixed 8 rows that render_dashboard
// reserves for the header.
void render_header(term::Buffer& buffer, const Rect& area, const DashboardView& view) {
  std::vector<Line> lines;
  for (std::size_t i = 0; i < utils::kLogoRows.size(); ++i) {
    lines.emplace_back(std::string(utils::kLogoRows[i]), term::fg(kBannerPalette[i % 5]));
  }
  lines.emplace_back();
  const std::string separator = "  |  ";
  std::vector<Span> info = {
      span(fmt::format("  v{}", utils::kVersion), kDarkGrey),
      span(separator, kDarkGrey),
      span(std::string(view.server_label), kPeach),
      span(separator, kDarkGrey),
      span(fmt::format("Uptime: {}", format_uptime(view.uptime)), kDarkGrey),
      span(separator, kDarkGrey),
      span("[r]", kOrange),
      span("eset  ", kDarkGrey),
      span("[q]", kOrange),
      span("uit  ", kDarkGrey),
  };
  if (view.local) {
    info.push_back(span("[l]", kOrange));
    info.push_back(span("ogs selector  ", kDarkGrey));
  } else {
    info.push_back(span("[w]", kOrange));
    info.push_back(span("indow  ", kDarkGrey));
  }
  info.push_back(span("[m]", kOrange));
  info.push_back(span("odel gauge", kDarkGrey));
  lines.emplace_back(std::move(info));
  lines.emplace_back();
  term::Paragraph(std::move(lines)).render(area, buffer);
}

void render_cost_panel(term::Buffer& buffer, const Rect& area, const MetricsSnapshot& s) {
  const Rect inner = panel(buffer, area, " Cost & Savings ");
  // The rate is the saved part of cost and savings together: 3 paid and 1 saved gives 1 / 4, shown
  // as 25.0%. The test on the next line avoids dividing by a zero sum.
  const double spent = s.total_cost + s.total_savings;
  const double rate = spent > 0.0 ? s.total_savings / spent * 100.0 : 0.0;
  term::Paragraph({Line("Cost:   " + format_money(s.total_cost)),
                   Line("Saved:  " + format_money(s.total_savings)),
                   Line(fmt::format("Rate:   {:.1f}%", rate))})
      .render(inner, buffer);
}

void render_requests_panel(term::Buffer& buffer, const Rect& area, const MetricsSnapshot& s) {
  const Rect inner = panel(buffer, area, " Requests ");
  // The errors line turns red only above zero; a NaN count fails that test and reads 0 in the
  // default colour.
  term::Paragraph(
      {Line("Requests: " + format_comma(s.total_requests)),
       Line("Active:   " + format_comma(s.active_connections)),
       Line("Errors:   " + format_comma(s.errors), term::fg(s.errors > 0.0 ? kRed : Color{}))})
      .render(inner, buffer);
}

// The rows come from model_costs, with tokens and latency looked up by name, so a model that has
// tokens but no cost entry gets no row. show_tokens decides what is sorted and shared out, while
// each row prints cost and tokens in both modes.
void render_model_gauges(term::Buffer& buffer, const Rect& area, const MetricsSnapshot& s,
                         bool show_tokens) {
  const Rect inner =
      panel(buffer, area, fmt::format(" Per-Model [{}] ", show_tokens ? "tokens" : "cost"));
  // Returns a copy, so a model without token figures can get a default ModelTokens with no
  // lifetime to look after.
  auto tokens_of = [&](const std::string& model) {
    auto it = s.model_tokens.find(model);
    return it == s.model_tokens.end() ? metrics::snapshot::ModelTokens{} : it->second;
  };
  std::vector<Entry> entries;
  for (const auto& [model, cost] : s.model_costs) {
    const auto t = tokens_of(model);
    entries.emplace_back(model, show_tokens ? t.input + t.output : cost);
  }
  sort_entries(entries);
  // Summed over all entries, not only the rows that fit, so in a short panel the visible shares
  // may add up to less than 100%.
  const double total = sum_of(entries);
  const std::size_t name_width = longest_name(entries);
  // The entries are already sorted, so when height runs out the smallest ones are dropped.
  for (std::size_t i = 0; i < entries.size() && i < inner.height; ++i) {
    const auto& [model, measured] = entries[i];
    const auto t = tokens_of(model);
    auto latency = s.model_latencies.find(model);
    // Five columns hold texts up to 999K or 99.9M, which keeps the arrows aligned; a longer text
    // is not cut and pushes the rest of its row to the right.
    const std::string tokens = term::pad_left(format_compact_tokens(t.input), 5) + "↑ " +
                               term::pad_left(format_compact_tokens(t.output), 5) + "↓";
    // The at() lookup cannot miss, because entries was built from the keys of model_costs.
    Line text({
        span(term::pad_right(model, name_width), kPeach),
        span("  "),
        span(term::pad_left(format_money(s.model_costs.at(model)), 9), kWhite),
        span("  "),
        span(tokens, kDarkGrey),
        span("  "),
        span(term::pad_left(
                 format_latency(latency == s.model_latencies.end() ? 0.0 : latency->second), 7),
             kDarkGrey),
    });
    // Costs of 2 and 1 give shares of 0.667 and 0.333, labelled 66% and 33% because the label is
    // cut, not rounded.
    const double share = total > 0.0 ? measured / total : 0.0;
    gauge_row(buffer, inner.row(static_cast<std::uint16_t>(i)), std::move(text), share,
              kGaugePalette[i % 4], span(format_share_percent(share), kWhite));
  }
}

void render_routes_gauges(term::Buffer& buffer, const Rect& area, const MetricsSnapshot& s) {
  const Rect inner = panel(buffer, area, " Triggered Routes ");
  // Copied into a vector so the rows can be ordered by count; the snapshot is const and stays as
  // it is.
  std::vector<Entry> entries(s.triggered_routes.begin(), s.triggered_routes.end());
  sort_entries(entries);
  const double total = sum_of(entries);
  const std::size_t name_width = longest_name(entries);
  for (std::size_t i = 0; i < entries.size() && i < inner.height; ++i) {
    const auto& [name, count] = entries[i];
    Line text({span(term::pad_right(name, name_width), kPeach), span("  "),
               span(term::pad_left(format_comma(count), 6), kWhite)});
    // The share is of all route counts together, not of total_requests: counts of 6 and 2 read 75%
    // and 25%.
    const double share = total > 0.0 ? count / total : 0.0;
    gauge_row(buffer, inner.row(static_cast<std::uint16_t>(i)), std::move(text), share,
              kGaugePalette[i % 4], span(format_share_percent(share), kWhite));
  }
}

void render_errors_panel(term::Buffer& buffer, const Rect& area, const MetricsSnapshot& s) {
  const Rect inner = panel(buffer, area, " Top Errors ");
  if (s.errors_by_type.empty()) {
    term::Paragraph({Line("No errors", term::fg(kDarkGrey))}).render(inner, buffer);
    return;
  }
  std::vector<Entry> entries(s.errors_by_type.begin(), s.errors_by_type.end());
  sort_entries(entries);
  const std::size_t name_width = longest_name(entries);
  std::vector<Line> lines;
  for (const auto& [type, count] : entries) {
    // Tested before the append, so a panel with no inner height gets no lines, and a short one
    // keeps the largest counts.
    if (lines.size() == inner.height) break;
    lines.emplace_back(std::vector<Span>{span(term::pad_right(type, name_width), kRed), span("  "),
                                         span(term::pad_left(format_comma(count), 6), kWhite)});
  }
  term::Paragraph(std::move(lines)).render(inner, buffer);
}

// One limited dimension of the quota. The figures are already text, so the panel can measure its
// columns before drawing; ratio stays raw and may exceed 1.
struct QuotaRow {
  std::string label;
  std::string used;
  std::string limit;
  double ratio;
};

std::vector<QuotaRow> quota_rows(const QuotaReport* quota) {
  std::vector<QuotaRow> rows;
  if (quota == nullptr) return rows;
  // text is the formatter of the dimension, applied to both the used figure and the limit so that
  // they read in the same unit.
  auto add = [&](std::string label, const metrics::snapshot::QuotaDimension& d, auto text) {
    // A dimension without a limit gives no row, so the result holds between zero and three rows,
    // and quota_panel_height sizes the panel by that.
    if (!d.limit) return;
    const double limit = *d.limit;
    // 45 used of 50 gives 0.9. A limit of zero cannot be divided by, so there no use counts as 0
    // and any use as fully used up.
    const double ratio = limit > 0.0 ? d.used / limit : (d.used > 0.0 ? 1.0 : 0.0);
    rows.push_back(QuotaRow{std::move(label), text(d.used), text(limit), ratio});
  };
  add("requests", quota->requests, format_comma);
  add("cost", quota->cost, format_money);
  add("tokens", quota->tokens, format_comma);
  return rows;
}

void render_quota_panel(term::Buffer& buffer, const Rect& area, const QuotaReport* quota) {
  const std::string title = quota != nullptr && !quota->period.empty()
                                ? fmt::format(" Quota — {} ", quota->period)
                                : std::string(" Quota ");
  const Rect inner = panel(buffer, area, title);
  const auto rows = quota_rows(quota);
  // This covers both a null report and a report in which no dimension has a limit.
  if (rows.empty()) {
    term::Paragraph({Line("No quota configured", term::fg(kDarkGrey))}).render(inner, buffer);
    return;
  }
  // Byte sizes serve as column widths here, since the labels and the formatted figures are plain
  // ASCII.
  std::size_t label_width = 0, used_width = 0, limit_width = 0;
  for (const auto& r : rows) {
    label_width = std::max(label_width, r.label.size());
    used_width = std::max(used_width, r.used.size());
    limit_width = std::max(limit_width, r.limit.size());
  }
  for (std::size_t i = 0; i < rows.size() && i < inner.height; ++i) {
    const auto& r = rows[i];
    // Orange starts at 0.8 and red at exactly 1.0. The raw ratio decides, not the rounded label,
    // so 0.996 is labelled 100% but is still orange.
    const Color colour = r.ratio < 0.8 ? kGreen : (r.ratio < 1.0 ? kOrange : kRed);
    Line text(
        {span(term::pad_right(r.label, label_width), kPeach), span("  "),
         span(term::pad_left(r.used, used_width) + " / " + term::pad_left(r.limit, limit_width),
              kWhite)});
    // The bar is held between 0 and 1 while the label keeps the real figure: 1.25 fills the bar
    // and reads 125%. NaN is replaced before the clamp, which cannot order it.
    gauge_row(buffer, inner.row(static_cast<std::uint16_t>(i)), std::move(text),
              std::clamp(std::isnan(r.ratio) ? 0.0 : r.ratio, 0.0, 1.0), colour,
              span(format_quota_percent(r.ratio), colour), 45);
  }
}

void render_log_panel(term::Buffer& buffer, const Rect& area, LogPanelState* state,
                      const utils::log::MemoryCapture& capture) {
  LogWidgetOptions options;
  options.title = " Logs [PgUp/PgDn] [l]ogs selector ";
  options.border_style = term::fg(kRose);
  options.title_style = term::fg(kPeach);
  options.time_format = "%H:%M:%S";
  options.show_target = false;
  options.level_colors = {kRed, kOrange, kPeach, kPurple, kDarkGrey};
  // The widget takes its state by reference, so without one it gets a fresh state that lives for
  // this call only.
  if (state == nullptr) {
    LogPanelState empty;
    render_log_widget(buffer, area, empty, options, capture);
    return;
  }
  render_log_widget(buffer, area, *state, options, capture);
}

// One line per quota row, or one for the message when there are none, plus two for the frame:
// three limits give 5, none give 3, the same as a null report.
std::uint16_t quota_panel_height(const QuotaReport* quota) {
  if (quota == nullptr) return 3;
  return static_cast<std::uint16_t>(std::max<std::size_t>(quota_rows(quota).size(), 1) + 2);
}

}  // namespace

void render_dashboard(term::Buffer& buffer, const DashboardView& view,
                      const utils::log::MemoryCapture& capture) {
  // Static, so the reference s stays valid after this statement; a null snapshot is drawn with
  // default figures.
  static const MetricsSnapshot kEmpty;
  const MetricsSnapshot& s = view.snapshot != nullptr ? *view.snapshot : kEmpty;
  // One row per model plus two for the frame, and at least 4: five models take 7 rows. The cap
  // comes before the cast, which would otherwise wrap 65,536 to 0.
  const auto model_rows = static_cast<std::uint16_t>(
      std::min<std::size_t>(std::max<std::size_t>(s.model_costs.size() + 2, 4), 0xFFFF));
  // This choice has to match the panel picked by the same test at the end of the function.
  const std::uint16_t bottom = view.local ? 8 : quota_panel_height(view.quota);
  // The order here fixes the rows[] indexes used below, so adding or removing a constraint shifts
  // them. Nothing is drawn in rows[0], which stays blank above the header. The routes and errors
  // row is the only one given a minimum in place of a fixed length.
  const auto rows = Layout::vertical({Constraint::length(1), Constraint::length(8),
                                      Constraint::length(5), Constraint::length(model_rows),
                                      Constraint::min(5), Constraint::length(bottom)})
                        .split(buffer.area());
  render_header(buffer, rows[1], view);
  const auto top =
      Layout::horizontal({Constraint::percentage(50), Constraint::percentage(50)}).split(rows[2]);
  render_cost_panel(buffer, top[0], s);
  render_requests_panel(buffer, top[1], s);
  render_model_gauges(buffer, rows[3], s, view.show_tokens);
  const auto middle =
      Layout::horizontal({Constraint::percentage(60), Constraint::percentage(40)}).split(rows[4]);
  render_routes_gauges(buffer, middle[0], s);
  render_errors_panel(buffer, middle[1], s);
  if (view.local) {
    render_log_panel(buffer, rows[5], view.log_state, capture);
  } else {
    render_quota_panel(buffer, rows[5], view.quota);
  }
}

// The view points into app for the snapshot, log state and quota, so app must outlive it and stay
// unchanged until the frame is drawn.
DashboardView view_of(const TuiApp& app) {
  DashboardView view;
  view.local = app.is_local();
  view.server_label = app.server_label;
  // The steady clock never goes backwards, so a change of the system time does not disturb the
  // uptime.
  view.uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 app.started_at);
  view.snapshot = &app.snapshot;
  view.show_tokens = app.show_tokens;
  // app is const, but get() still yields a pointer to a mutable state, so drawing the log panel is
  // able to change it.
  view.log_state = app.log_state.get();
  view.quota = app.quota();
  return view;
}

std::expected<void, error::IoError> draw(term::Terminal& terminal, const TuiApp& app) {
  const DashboardView view = view_of(app);
  // terminal.draw runs the callback before it returns, so capturing the local view by reference is
  // enough. With no capture argument passed, the log panel reads from MemoryCapture::instance().
  auto drawn = terminal.draw([&](term::Buffer& buffer) { render_dashboard(buffer, view); });
  if (!drawn) {
    return std::unexpected(
        error::IoError::other(fmt::format("terminal draw failed: {}", drawn.error().to_string())));
  }
  return {};
}

}  // namespace plovrek::tui::ui
