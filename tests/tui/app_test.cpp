/*
 * Checks the dashboard's state without drawing it: how figures are read, how a reset makes them
 * count from zero, and how the remote header and URL follow the chosen window. The local test
 * feeds counters through a registry and calls refresh(). The remote tests make no request: they
 * write the source's fields as a fetch would, then call recompute_remote_snapshot() or
 * sync_remote_header() to carry them into the app. Free functions for map subtraction and header
 * ranges are tested on their own.
 */
#include "tui/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <string_view>

namespace plovrek::tui {
namespace {

using metrics::snapshot::ModelTokens;
using Map = std::unordered_map<std::string, double>;

// Builds the label values for one counter. They are matched by position, so they must follow the
// order of the label names given to create(). The views own nothing, which is fine for the string
// literals used here.
template <class... V>
std::array<std::string_view, sizeof...(V)> lv(V... v) {
  return {std::string_view(v)...};
}

TEST(TuiApp, LocalRefreshListsEveryConfiguredModelAndDecision) {
  metrics::Registry registry;
  auto costs = metrics::CounterVec::create(
      {"plovrek_request_cost_dollars_total", "h", {"model", "user_id", "currency"}, {}});
  auto matches = metrics::CounterVec::create(
      {"plovrek_decision_match_total", "h", {"decision_name", "user_id"}, {}});
  ASSERT_TRUE(registry.register_metric(*costs) && registry.register_metric(*matches));
  // The amounts in this test are sums of powers of two, so they are exact in binary and EXPECT_EQ
  // on doubles is reliable.
  costs->inc_by(lv("m-beta", "u", "USD"), 0.5);
  costs->inc_by(lv("unlisted", "u", "USD"), 0.25);

  TuiApp app = TuiApp::create({"m-alpha", "m-beta"}, {"rule-b", "rule-a"}, "http://127.0.0.1:8080",
                              LocalSource{&registry});
  EXPECT_TRUE(app.is_local());
  EXPECT_EQ(app.server_label, "http://127.0.0.1:8080");
  EXPECT_EQ(app.snapshot, MetricsSnapshot{});  // nothing read before the first refresh
  ASSERT_TRUE(app.log_state);
  EXPECT_FALSE(app.log_state->selector_shown);
  EXPECT_EQ(app.log_state->default_display_level, 5);

  app.refresh();
  // The result joins two sets of names: m-alpha is configured but has no cost yet, so it shows 0,
  // and "unlisted" is not configured but has been charged, so it shows too.
  EXPECT_EQ(app.snapshot.model_costs, (Map{{"m-alpha", 0.0}, {"m-beta", 0.5}, {"unlisted", 0.25}}));
  EXPECT_EQ(app.snapshot.triggered_routes, (Map{{"rule-a", 0.0}, {"rule-b", 0.0}}));
  EXPECT_TRUE(app.snapshot.model_tokens.empty());
  EXPECT_TRUE(app.snapshot.model_selections.empty());

  auto before = app.started_at;
  // Keys survive a reset with the value 0, including the unconfigured one. Costs then count from
  // this moment: after another 0.125 the figure is 0.125, not 0.625.
  app.reset();
  EXPECT_GE(app.started_at, before);
  EXPECT_EQ(app.snapshot.total_cost, 0.0);
  EXPECT_EQ(app.snapshot.model_costs, (Map{{"m-alpha", 0.0}, {"m-beta", 0.0}, {"unlisted", 0.0}}));
  costs->inc_by(lv("m-beta", "u", "USD"), 0.125);
  app.refresh();
  EXPECT_EQ(app.snapshot.model_costs.at("m-beta"), 0.125);

  // `w` on a local dashboard changes nothing by itself.
  app.next_window();
  EXPECT_EQ(app.server_label, "http://127.0.0.1:8080");
  EXPECT_EQ(app.snapshot.model_costs.at("m-beta"), 0.125);
}

TEST(TuiApp, ModelGaugeToggles) {
  TuiApp app = TuiApp::create({}, {}, "x");
  EXPECT_FALSE(app.show_tokens);
  app.toggle_model_gauge();
  EXPECT_TRUE(app.show_tokens);
  app.toggle_model_gauge();
  EXPECT_FALSE(app.show_tokens);
}

// Covers the four cases of a key: 5 - 3 gives 2, 1 - 4 is floored to 0, a key without a baseline
// keeps its value, and a NaN result becomes 0. A key found in the baseline alone is dropped.
TEST(TuiApp, SubtractMapFloorsAndKeepsOnlyCurrentKeys) {
  Map current = {{"both", 5.0}, {"below", 1.0}, {"only-current", 2.0}, {"nan", 1.0}};
  Map baseline = {{"both", 3.0},
                  {"below", 4.0},
                  {"only-baseline", 9.0},
                  {"nan", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(subtract_map(current, baseline),
            (Map{{"both", 2.0}, {"below", 0.0}, {"only-current", 2.0}, {"nan", 0.0}}));
}

// `io` is declared before `app` because the app is built with its executor and has to be destroyed
// first. No test runs `io`, so no fetch can overwrite the fields they set. `remote` refers to the
// source inside `app`, so `app` must not be replaced during a test.
class RemoteApp : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  TuiApp app = TuiApp::create_remote(io.get_executor(), "E", utils::Secret("T"));
  RemoteSource& remote = *app.remote();
};

TEST_F(RemoteApp, HeaderShowsEndpointWindowRangeAndError) {
  EXPECT_FALSE(app.is_local());
  EXPECT_EQ(app.server_label, "E \u00b7 window: lifetime");
  EXPECT_TRUE(app.model_names.empty());
  ASSERT_TRUE(app.log_state);

  // Two steps from lifetime: current period, then last 7d.
  app.next_window();
  app.next_window();
  // Writing the field leaves the label as it was until sync_remote_header() rebuilds it.
  // next_window(), used below, rebuilds it itself.
  remote.range = DateRange{"F", "T"};
  app.sync_remote_header();
  EXPECT_EQ(app.server_label, "E \u00b7 window: last 7d (F..T)");

  remote.range.reset();
  remote.error = "server returned HTTP 401";
  // There are five windows and the index stands at 2, so three more steps wrap round to 0. The
  // error stays in the header through the changes.
  for (int i = 0; i < 3; ++i) app.next_window();
  EXPECT_EQ(remote.window, 0);
  EXPECT_EQ(app.server_label, "E \u00b7 window: lifetime \u00b7 error: server returned HTTP 401");
}

TEST_F(RemoteApp, WindowsCycleBackToLifetime) {
  std::vector<std::string> labels;
  std::vector<std::string> urls;
  // The label shows the endpoint as typed, while url() drops the trailing slashes before it adds
  // the path.
  remote.endpoint = "http://127.0.0.1:9///";
  for (int i = 0; i < 5; ++i) {
    app.next_window();
    labels.push_back(app.server_label);
    urls.push_back(remote.url());
  }
  EXPECT_THAT(labels, ::testing::ElementsAre("http://127.0.0.1:9/// \u00b7 window: current period",
                                             "http://127.0.0.1:9/// \u00b7 window: last 7d",
                                             "http://127.0.0.1:9/// \u00b7 window: last 30d",
                                             "http://127.0.0.1:9/// \u00b7 window: month-to-date",
                                             "http://127.0.0.1:9/// \u00b7 window: lifetime"));
  EXPECT_THAT(urls, ::testing::ElementsAre("http://127.0.0.1:9/v1/usage?window=period",
                                           "http://127.0.0.1:9/v1/usage?window=7d",
                                           "http://127.0.0.1:9/v1/usage?window=30d",
                                           "http://127.0.0.1:9/v1/usage?window=mtd",
                                           "http://127.0.0.1:9/v1/usage?window=lifetime"));
  // An endpoint of nothing but slashes is stripped to an empty string, which leaves the bare path.
  remote.endpoint = "///";
  EXPECT_EQ(remote.url(), "/v1/usage?window=lifetime");
}

// The user name and password of a URL are replaced by ***, while the host, port and trailing slash
// stay readable.
TEST_F(RemoteApp, HeaderNeverShowsUserinfo) {
  TuiApp secret =
      TuiApp::create_remote(io.get_executor(), "http://me:pw@host:8080/", utils::Secret("T"));
  EXPECT_EQ(secret.server_label, "http://***@host:8080/ \u00b7 window: lifetime");
}

TEST_F(RemoteApp, ResetSubtractsTheFetchedFiguresAtThatMoment) {
  MetricsSnapshot at_reset;
  at_reset.total_cost = 1.0;
  at_reset.total_requests = 10.0;
  at_reset.errors = 2.0;
  at_reset.total_savings = 0.5;
  at_reset.active_connections = 3.0;
  at_reset.model_tokens = {{"m1", {100.0, 50.0}}, {"gone", {7.0, 7.0}}};
  at_reset.model_costs = {{"m1", 1.0}};
  at_reset.model_latencies = {{"m1", 0.5}};
  at_reset.triggered_routes = {{"math", 4.0}};
  at_reset.errors_by_type = {{"timeout", 2.0}};
  // Stands in for a completed fetch; reset() takes its baseline from here.
  remote.snapshot = at_reset;
  remote.quota = QuotaReport{"daily", {}, {}, {}};

  auto before = app.started_at;
  app.reset();
  EXPECT_GE(app.started_at, before);
  ASSERT_TRUE(remote.baseline);
  EXPECT_EQ(app.server_label, "E \u00b7 window: lifetime");
  // A count drops to 0 at once, without a new fetch. Active connections and latencies describe the
  // present state, so they are left as fetched.
  EXPECT_EQ(app.snapshot.total_requests, 0.0);
  EXPECT_EQ(app.snapshot.active_connections, 3.0);
  EXPECT_EQ(app.snapshot.model_latencies, (Map{{"m1", 0.5}}));
  EXPECT_NE(app.quota(), nullptr);

  MetricsSnapshot later = at_reset;
  later.total_cost = 1.5;
  // 8 - 10 would be -2. The server's figure can fall below the baseline, and the display then
  // shows 0.
  later.total_requests = 8.0;  // below the baseline
  later.active_connections = 1.0;
  // The two token counts of a model are floored separately: 150 - 100 gives 50, while 40 - 50
  // gives 0. "new" has no baseline and shows in full.
  later.model_tokens = {{"m1", {150.0, 40.0}}, {"new", {5.0, 6.0}}};
  later.model_costs = {{"m1", 1.25}, {"m2", 0.5}};
  later.model_latencies = {{"m1", 0.7}};
  later.triggered_routes = {{"math", 6.0}};
  remote.snapshot = later;
  app.recompute_remote_snapshot();
  const MetricsSnapshot& s = app.snapshot;
  EXPECT_EQ(s.total_cost, 0.5);
  EXPECT_EQ(s.total_requests, 0.0);
  EXPECT_EQ(s.errors, 0.0);
  EXPECT_EQ(s.total_savings, 0.0);
  EXPECT_EQ(s.active_connections, 1.0);
  EXPECT_EQ(s.model_tokens.size(), 2u);  // "gone" is not added back
  EXPECT_EQ(s.model_tokens.at("m1"), (ModelTokens{50.0, 0.0}));
  EXPECT_EQ(s.model_tokens.at("new"), (ModelTokens{5.0, 6.0}));
  EXPECT_EQ(s.model_costs, (Map{{"m1", 0.25}, {"m2", 0.5}}));
  EXPECT_EQ(s.model_latencies, (Map{{"m1", 0.7}}));
  EXPECT_EQ(s.triggered_routes, (Map{{"math", 2.0}}));
  EXPECT_EQ(s.errors_by_type, (Map{{"timeout", 0.0}}));

  // A window change drops the baseline; the next figures show in full.
  app.next_window();
  // The baseline was taken from the figures of another window, so subtracting it from the new
  // window's would mean nothing.
  EXPECT_FALSE(remote.baseline);
  app.recompute_remote_snapshot();
  EXPECT_EQ(app.snapshot, later);
}

// With nothing fetched there is nothing to subtract, so the first figures to arrive show in full:
// 4 requests stay 4.
TEST_F(RemoteApp, ResetBeforeAnyFetchChangesNothingLater) {
  app.reset();
  MetricsSnapshot fetched;
  fetched.total_requests = 4.0;
  fetched.model_tokens = {{"all", {1.0, 2.0}}};
  remote.snapshot = fetched;
  app.recompute_remote_snapshot();
  EXPECT_EQ(app.snapshot, fetched);
}

TEST(RangeHeaders, BothPrintableValuesAreNeeded) {
  EXPECT_EQ(range_from_headers("2024-05-01", "2024-05-07"),
            (DateRange{"2024-05-01", "2024-05-07"}));
  // Tab, space and tilde are accepted. The cases below fail on a byte above ASCII, on DEL and on a
  // control character; one bad or missing value is enough to lose the whole range.
  EXPECT_EQ(range_from_headers("a\tb ~", "x"), (DateRange{"a\tb ~", "x"}));
  EXPECT_FALSE(range_from_headers("2024-05-01", std::nullopt));
  EXPECT_FALSE(range_from_headers(std::nullopt, "2024-05-07"));
  EXPECT_FALSE(range_from_headers("2024-05-01", "caf\xE9"));
  EXPECT_FALSE(range_from_headers("a\x7F", "b"));
  EXPECT_FALSE(range_from_headers("a\x01", "b"));
}

}  // namespace
}  // namespace plovrek::tui
