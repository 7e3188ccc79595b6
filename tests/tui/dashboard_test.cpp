/*
 * Renders whole dashboard frames into an in-memory buffer and checks the text, position and colour
 * of what was drawn. Each test fills a snapshot, and where needed a quota report or log state,
 * puts pointers to them into a view and passes it to the fixture's draw(). The lookups then read
 * the buffer left by the latest draw. Expected row and column numbers follow from the screen size,
 * so a change to a panel's height or share of the width moves many of them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tui/term/text.hpp"
#include "tui/ui.hpp"

namespace plovrek::tui::ui {
namespace {

using metrics::snapshot::MetricsSnapshot;
using metrics::snapshot::QuotaReport;
using term::Color;

// Written out as numbers rather than taken from the renderer, so a changed palette makes the tests
// fail.
constexpr Color kPeach = Color::rgb(255, 184, 152);
constexpr Color kRed = Color::rgb(240, 100, 100);
constexpr Color kGreen = Color::rgb(120, 200, 130);
constexpr Color kRose = Color::rgb(220, 85, 130);

// The figures of a remote user with three priced models, routes, errors and a monthly quota.
MetricsSnapshot busy_snapshot() {
  MetricsSnapshot s;
  s.total_cost = 3;
  s.total_savings = 1;
  s.total_requests = 1234567;
  s.errors = 5;
  // The costs add up to total_cost, which makes the gauge shares easy to check. "zed" has a cost
  // entry but no tokens or latency, and "ghost" below has tokens but no cost entry.
  s.model_costs = {{"gpt-big", 2.5}, {"tiny", 0.5}, {"zed", 0.0}};
  s.model_tokens = {{"gpt-big", {1000, 500}}, {"tiny", {2345678, 999999}}, {"ghost", {10, 10}}};
  // Chosen around the change of unit: 0.9996 s is shown as 1000ms, 1.5 s as 1.50s.
  s.model_latencies = {{"gpt-big", 0.9996}, {"tiny", 1.5}};
  // route-a and route-b tie at 10, as model_error and auth:denied do at 5 below, so the order
  // among equals is tested too.
  s.triggered_routes = {{"route-b", 10}, {"other", 1234}, {"route-a", 10}};
  s.errors_by_type = {{"timeout", 3}, {"model_error", 5}, {"auth:denied", 5}};
  return s;
}

// The first two numbers are the limit and the amount used. 79.6 of 100 tells cutting from
// rounding, and 15 of 10 goes over the limit.
QuotaReport monthly_quota() {
  QuotaReport q;
  q.period = "monthly";
  q.requests = {100.0, 79.6, 20.4};
  q.cost = {10.0, 15.0, 0.0};
  return q;
}

// Holds the buffer between draw() and the lookups. Rows and columns count from 0.
class Dashboard : public ::testing::Test {
 protected:
  void draw(const DashboardView& view, std::uint16_t width = 140, std::uint16_t height = 50) {
    // A new buffer for each draw, so text from an earlier frame cannot satisfy a later check.
    buffer = term::Buffer(term::Rect{0, 0, width, height});
    render_dashboard(buffer, view, capture);
  }
  std::string row(std::uint16_t y) const { return buffer.row_text(y); }
  // Display column where `text` starts on row y, or -1.
  int column_of(std::uint16_t y, std::string_view text) const {
    // Kept in a named string because row() returns by value and the views below need it alive.
    // find() counts bytes, but a box-drawing character takes three bytes and one column, so the
    // text before the match is measured by display width.
    const std::string r = row(y);
    auto pos = r.find(text);
    if (pos == std::string::npos) return -1;
    return static_cast<int>(term::display_width(std::string_view(r).substr(0, pos)));
  }
  bool row_has(std::uint16_t y, std::string_view text) const { return column_of(y, text) >= 0; }
  // The text must be on the row: for a missing one column_of() gives -1, which the cast turns into
  // a column far outside the buffer. Check with row_has() first.
  Color colour_at(std::uint16_t y, std::string_view text, int offset = 0) const {
    return buffer.at(static_cast<std::uint16_t>(column_of(y, text) + offset), y).fg;
  }

  utils::log::MemoryCapture capture;
  term::Buffer buffer;
};

TEST_F(Dashboard, RemoteFrameShowsEveryPanelWhereTheUserLooks) {
  const MetricsSnapshot s = busy_snapshot();
  const QuotaReport quota = monthly_quota();
  // The fields go by position: local or not, header label, uptime, figures, token gauges or cost
  // gauges, log state, quota. The view holds plain pointers, so what they point to must outlive
  // the draw.
  draw(DashboardView{false, "http://127.0.0.1:9 · window: lifetime", std::chrono::seconds(7), &s,
                     false, nullptr, &quota});
  EXPECT_EQ(row(0), std::string(140, ' '));
  EXPECT_TRUE(row(1).starts_with("  █████   ██"));
  EXPECT_EQ(row(6), std::string(140, ' '));
  EXPECT_TRUE(
      row(7).starts_with("  v0.1.5  |  http://127.0.0.1:9 · window: lifetime  |  Uptime: "
                         "0h 0m 7s  |  [r]eset  [q]uit  [w]indow  [m]odel gauge  "));
  EXPECT_EQ(row(8), std::string(140, ' '));
  EXPECT_EQ(column_of(9, " Cost & Savings "), 1);
  // The two top panels split the width evenly: 140 / 2 = 70.
  EXPECT_EQ(column_of(9, "┌ Requests "), 70);
  EXPECT_TRUE(row_has(10, "Cost:   $3.0000"));
  EXPECT_TRUE(row_has(11, "Saved:  $1.0000"));
  // Savings as a share of what would have been spent: 1 / (3 + 1) = 25%.
  EXPECT_TRUE(row_has(12, "Rate:   25.0%"));
  EXPECT_TRUE(row_has(10, "Requests: 1,234,567"));
  EXPECT_TRUE(row_has(12, "Errors:   5"));
  EXPECT_TRUE(row_has(14, " Per-Model [cost] "));
  EXPECT_EQ(column_of(15, "gpt-big    $2.5000     1K↑   500↓   1000ms"), 1);
  // Shares are of the total cost and are cut, not rounded: 2.5 / 3 is 83.3% and shows 83, while
  // 0.5 / 3 is 16.7% and shows 16.
  EXPECT_TRUE(row_has(15, " 83% "));
  // Token counts are cut as well: 999999 stays 999K rather than becoming 1M, and 2345678 becomes
  // 2.3M.
  EXPECT_TRUE(row_has(16, "tiny       $0.5000   2.3M↑  999K↓    1.50s"));
  EXPECT_TRUE(row_has(16, " 16% "));
  EXPECT_TRUE(row_has(17, "zed        $0.0000      0↑     0↓      0ms"));
  EXPECT_TRUE(row_has(17, "  0% "));
  EXPECT_TRUE(row(18).starts_with("└─"));  // no row for ghost, which has tokens but no cost
  EXPECT_TRUE(row_has(19, " Triggered Routes "));
  // The routes panel takes 60% of the width: 140 * 0.6 = 84.
  EXPECT_EQ(column_of(19, "┌ Top Errors "), 84);
  // Rows go by falling count, and equal counts by name, so a map's own order does not show on
  // screen.
  EXPECT_TRUE(row_has(20, "other     1,234"));
  EXPECT_TRUE(row_has(21, "route-a      10"));
  EXPECT_TRUE(row_has(22, "route-b      10"));
  EXPECT_TRUE(row_has(20, "auth:denied       5"));
  EXPECT_TRUE(row_has(21, "model_error       5"));
  EXPECT_TRUE(row_has(22, "timeout           3"));
  EXPECT_TRUE(row_has(46, " Quota — monthly "));
  // The amount is cut to 79 while the percentage is rounded from 79.6 to 80.
  EXPECT_TRUE(row_has(47, "requests        79 /      100"));
  EXPECT_TRUE(row_has(47, " 80% "));
  EXPECT_TRUE(row_has(48, "cost      $15.0000 / $10.0000"));
  // The percentage is not capped at 100, so an overrun shows its real size.
  EXPECT_TRUE(row_has(48, "150% ████"));
  EXPECT_TRUE(row(49).starts_with("└─"));
  for (std::uint16_t y = 0; y < 50; ++y) EXPECT_FALSE(row_has(y, " Logs ")) << y;

  EXPECT_EQ(colour_at(1, "█"), Color::rgb(255, 140, 50));
  EXPECT_EQ(colour_at(5, "█"), Color::rgb(190, 80, 170));
  EXPECT_EQ(buffer.at(0, 9).fg, kRose);
  EXPECT_EQ(colour_at(9, "Cost & Savings"), kPeach);
  EXPECT_EQ(colour_at(15, "gpt-big"), kPeach);
  EXPECT_EQ(colour_at(12, "Errors:"), kRed);
  EXPECT_EQ(colour_at(20, "auth:denied"), kRed);
  EXPECT_EQ(colour_at(47, "80%"), kGreen);
  EXPECT_EQ(colour_at(48, "150%"), kRed);
  EXPECT_EQ(colour_at(7, "Uptime"), Color::bright_black());
  EXPECT_EQ(colour_at(7, "[q]"), Color::rgb(255, 140, 50));
}

// By tokens tiny comes first, although gpt-big costs more. Its 3,345,677 tokens are 99.95% of the
// total, which is cut to 99%.
TEST_F(Dashboard, TokenGaugesResortAndRetitle) {
  const MetricsSnapshot s = busy_snapshot();
  draw(DashboardView{false, "E", {}, &s, true, nullptr, nullptr});
  EXPECT_TRUE(row_has(14, " Per-Model [tokens] "));
  EXPECT_TRUE(row_has(15, "tiny       $0.5000"));
  EXPECT_TRUE(row_has(15, " 99% "));
  EXPECT_TRUE(row_has(16, "gpt-big"));
}

TEST_F(Dashboard, LocalFrameBeforeTrafficHasZeroRowsAndTheLogPanel) {
  ::setenv("TZ", "UTC", 1);
  MetricsSnapshot s;
  s.model_costs = {{"m-beta", 0.0}, {"m-alpha", 0.0}};
  s.triggered_routes = {{"rule-two", 0.0}, {"rule-one", 0.0}};
  // 3723 s is 1 h, 2 min and 3 s after midnight, so the log line reads 01:02:03. The timestamp is
  // shown in local time, which is why the zone is set to UTC first.
  capture.push(utils::log::Event{std::chrono::system_clock::from_time_t(3723),
                                 utils::log::Level::Warn,
                                 "plovrek::cli",
                                 "hello",
                                 {}});
  // Owned here and lent to the view as a raw pointer, so it has to live until the draw is over.
  auto log_state = make_dashboard_log_state();
  draw(DashboardView{true, "http://127.0.0.1:8080", std::chrono::seconds(3723), &s, false,
                     log_state.get(), nullptr});
  EXPECT_TRUE(
      row(7).starts_with("  v0.1.5  |  http://127.0.0.1:8080  |  Uptime: 1h 2m 3s  |  "
                         "[r]eset  [q]uit  [l]ogs selector  [m]odel gauge  "));
  EXPECT_TRUE(row_has(10, "Cost:   $0.0000"));
  // With no cost and no savings the rate would be 0 / 0; it is shown as 0.0%.
  EXPECT_TRUE(row_has(12, "Rate:   0.0%"));
  EXPECT_TRUE(row_has(12, "Errors:   0"));
  // The error count turns red once it is above 0; here it keeps the default colour.
  EXPECT_EQ(colour_at(12, "Errors:"), Color{});
  // Every cost is 0, so the names decide the order and m-alpha comes before m-beta.
  EXPECT_TRUE(row_has(15, "m-alpha    $0.0000      0↑     0↓      0ms"));
  EXPECT_TRUE(row_has(15, "  0% ░"));
  EXPECT_TRUE(row_has(16, "m-beta     $0.0000"));
  EXPECT_TRUE(row(17).starts_with("└─"));  // two models: a panel of four lines
  EXPECT_TRUE(row_has(19, "rule-one       0"));
  EXPECT_TRUE(row_has(20, "rule-two       0"));
  EXPECT_TRUE(row_has(19, "No errors"));
  EXPECT_TRUE(row_has(42, " Logs [PgUp/PgDn] [l]ogs selector "));
  EXPECT_TRUE(row_has(43, "│01:02:03 WARN  hello"));
  EXPECT_EQ(colour_at(43, "01:02:03"), Color::rgb(255, 140, 50));
  EXPECT_TRUE(row(49).starts_with("└─"));
}

TEST_F(Dashboard, QuotaPanelWithoutReportOrWithCostOnly) {
  const MetricsSnapshot s;
  draw(DashboardView{false, "E", {}, &s, false, nullptr, nullptr});
  // With a single line of content the panel is three rows high and starts at 47; the two-line one
  // of the monthly quota starts at 46. Without a report the title has no period.
  EXPECT_TRUE(row_has(47, " Quota "));
  EXPECT_FALSE(row_has(47, "Quota —"));
  EXPECT_TRUE(row_has(48, "No quota configured"));
  EXPECT_TRUE(row(49).starts_with("└─"));

  QuotaReport cost_only;
  cost_only.period = "daily";
  cost_only.cost = {0.0, 3.0, std::nullopt};  // a limit of 0 with spending is full
  draw(DashboardView{false, "E", {}, &s, false, nullptr, &cost_only});
  EXPECT_TRUE(row_has(47, " Quota — daily "));
  // Requests have no limit here, so their line is left out and the cost line moves up to the first
  // row.
  EXPECT_TRUE(row_has(48, "cost  $3.0000 / $0.0000"));
  EXPECT_TRUE(row_has(48, "100% "));
  EXPECT_EQ(colour_at(48, "100%"), kRed);

  // A report with a period but no limit at all reads the same as no report.
  QuotaReport no_limits;
  no_limits.period = "weekly";
  draw(DashboardView{false, "E", {}, &s, false, nullptr, &no_limits});
  EXPECT_TRUE(row_has(48, "No quota configured"));
}

TEST_F(Dashboard, TooSmallScreensDrawOnlyWhatFits) {
  const MetricsSnapshot s = busy_snapshot();
  const QuotaReport quota = monthly_quota();
  // Includes an empty screen, a single cell and one too short for the panels. The point is that
  // drawing finishes and leaves the buffer's size alone; what is visible is not checked.
  for (auto [w, h] :
       {std::pair<std::uint16_t, std::uint16_t>{30, 10}, {100, 40}, {1, 1}, {0, 0}, {200, 12}}) {
    draw(DashboardView{false, "E", {}, &s, false, nullptr, &quota}, w, h);
    EXPECT_EQ(buffer.area(), (term::Rect{0, 0, w, h}));
  }
  // The same proportions on a smaller screen: half of 100 is 50 and 60% is 60. The four-row quota
  // panel keeps to the bottom, so it starts at 40 - 4 = 36.
  draw(DashboardView{false, "E", {}, &s, false, nullptr, &quota}, 100, 40);
  EXPECT_EQ(column_of(9, "┌ Requests "), 50);
  EXPECT_EQ(column_of(19, "┌ Top Errors "), 60);
  EXPECT_TRUE(row_has(36, " Quota — monthly "));
}

}  // namespace
}  // namespace plovrek::tui::ui
