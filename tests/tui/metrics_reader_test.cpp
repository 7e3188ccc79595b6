/*
 * Checks how metric families turn into the dashboard's snapshot: series are summed over labels the
 * dashboard does not show, error counters are merged under one key and a baseline is subtracted.
 * Some tests fill a real registry and gather from it; the others build families by hand to reach
 * shapes such as a missing type or label. A baseline holds one value per counter series, taken at
 * a reset and passed to later snapshots. Gauges and histograms stay outside it.
 */
#include "tui/metrics_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string_view>

namespace plovrek::tui::metrics_reader {
namespace {

using metrics::CounterVec;
using metrics::Gauge;
using metrics::HistogramVec;
using metrics::MetricOpts;
using metrics::snapshot::ModelTokens;
using Map = std::unordered_map<std::string, double>;

// Values go in the order of the family's label names, and a wrong order would still compile. The
// array holds views only, so the text must outlive the call, as string literals do.
template <class... V>
std::array<std::string_view, sizeof...(V)> lv(V... v) {
  return {std::string_view(v)...};
}

// A private registry holding the families the dashboard reads, with their real label sets.
struct Fixture {
  // Must stay the first member: members are initialised in declaration order, and the initialisers
  // below register their families in it.
  metrics::Registry registry;
  CounterVec requests =
      counter("plovrek_requests_total", {"method", "status_code", "endpoint", "user_id"});
  CounterVec errors = counter("plovrek_errors_total", {"error_type", "user_id"});
  CounterVec signal_errors =
      counter("plovrek_signal_errors_total", {"signal_type", "error_type", "user_id"});
  CounterVec tokens = counter("plovrek_tokens_total", {"model", "user_id", "token_type"});
  CounterVec matches = counter("plovrek_decision_match_total", {"decision_name", "user_id"});
  CounterVec selections = counter("plovrek_model_selection_total",
                                  {"algorithm_type", "model", "decision_name", "user_id"});
  CounterVec model_errors =
      counter("plovrek_model_request_errors_total", {"model", "reason", "user_id"});
  CounterVec costs =
      counter("plovrek_request_cost_dollars_total", {"model", "user_id", "currency"});
  CounterVec savings =
      counter("plovrek_cost_savings_dollars_total", {"decision_name", "user_id", "currency"});
  HistogramVec latency = histogram("plovrek_model_request_duration_seconds", {"model", "user_id"});
  Gauge active = gauge("plovrek_active_connections");
  // Not read: another histogram carrying a model label.
  HistogramVec tpot = histogram("plovrek_model_tpot_seconds", {"model"});

  // Returns a copy of the registered family. The tests count on that copy and read the result
  // through the registry, so copies have to share their values.
  CounterVec counter(std::string name, std::vector<std::string> labels) {
    auto c = CounterVec::create(MetricOpts{std::move(name), "h", std::move(labels), {}});
    EXPECT_TRUE(registry.register_metric(*c));
    return *c;
  }
  HistogramVec histogram(std::string name, std::vector<std::string> labels) {
    // The single bucket bound does not affect the results, because the mean latency is worked out
    // from sum and count.
    auto h = HistogramVec::create(MetricOpts{std::move(name), "h", std::move(labels), {1.0}});
    EXPECT_TRUE(registry.register_metric(*h));
    return *h;
  }
  Gauge gauge(std::string name) {
    auto g = Gauge::create(MetricOpts{std::move(name), "h", {}, {}});
    EXPECT_TRUE(registry.register_metric(*g));
    return *g;
  }
};

TEST(MetricsReader, EmptyRegistryGivesZeroSnapshot) {
  metrics::Registry empty;
  EXPECT_EQ(gather_snapshot(empty, {}), metrics::snapshot::MetricsSnapshot{});
  EXPECT_TRUE(gather_raw_counters(empty).empty());
}

TEST(MetricsReader, SumsOverUsersAndReadsEachFamily) {
  Fixture f;
  // One request from alice and two from bob give 3; method and status play no part in the total.
  f.requests.inc(lv("POST", "200", "/v1/chat/completions", "alice"));
  f.requests.inc_by(lv("POST", "500", "/v1/chat/completions", "bob"), 2.0);
  f.costs.inc_by(lv("m1", "alice", "USD"), 0.25);
  f.costs.inc_by(lv("m1", "bob", "USD"), 0.5);
  f.savings.inc_by(lv("math", "alice", "USD"), 0.125);
  f.errors.inc(lv("timeout", "alice"));
  f.model_errors.inc_by(lv("m1", "timeout", "bob"), 2.0);
  f.signal_errors.inc(lv("keyword", "inference", "alice"));
  f.tokens.inc_by(lv("m1", "alice", "prompt"), 70.0);
  f.tokens.inc_by(lv("m1", "bob", "prompt"), 30.0);
  f.tokens.inc_by(lv("m1", "alice", "completion"), 20.0);
  // Cached token types must not be added to the prompt count: m1 stays at 70 + 30 = 100. A model
  // that has only cached types still gets a row, with zeros.
  f.tokens.inc_by(lv("m1", "alice", "cached_prompt"), 500.0);
  f.tokens.inc_by(lv("cached-only", "alice", "cached_prompt"), 9.0);
  f.tokens.inc_by(lv("cached-only", "alice", "cached_completion"), 9.0);
  f.matches.inc(lv("math", "alice"));
  f.selections.inc(lv("confidence", "m2", "math", "alice"));
  f.active.add(3.0);
  f.latency.observe(lv("m1", "alice"), 1.0);
  f.latency.observe(lv("m1", "bob"), 2.0);
  f.latency.observe(lv("m1", "bob"), 3.0);
  // Carries the same model label as the latency family. If it were mixed in, the mean would be 6.5
  // / 4 instead of 6 / 3 = 2.
  f.tpot.observe(lv("m1"), 0.5);

  auto s = gather_snapshot(f.registry, {});
  EXPECT_EQ(s.total_requests, 3.0);
  EXPECT_EQ(s.total_cost, 0.75);
  EXPECT_EQ(s.total_savings, 0.125);
  EXPECT_EQ(s.errors, 1.0);  // only plovrek_errors_total counts here
  EXPECT_EQ(s.active_connections, 3.0);
  EXPECT_EQ(s.model_costs, (Map{{"m1", 0.75}}));
  // The same text as error type and as reason is one row.
  EXPECT_EQ(s.errors_by_type, (Map{{"timeout", 3.0}, {"keyword:inference", 1.0}}));
  EXPECT_EQ(s.model_tokens.at("m1"), (ModelTokens{100.0, 20.0}));
  EXPECT_EQ(s.model_tokens.at("cached-only"), (ModelTokens{0.0, 0.0}));
  EXPECT_EQ(s.triggered_routes, (Map{{"math", 1.0}}));
  EXPECT_EQ(s.model_selections, (Map{{"m2", 1.0}}));
  EXPECT_EQ(s.model_latencies, (Map{{"m1", 2.0}}));  // (1 + 2 + 3) / 3 over all series
}

TEST(MetricsReader, BaselineSubtractsPerSeries) {
  Fixture f;
  f.requests.inc_by(lv("POST", "200", "/v1/chat/completions", "alice"), 5.0);
  f.costs.inc_by(lv("m1", "alice", "USD"), 1.0);
  f.tokens.inc_by(lv("m1", "alice", "prompt"), 10.0);
  f.matches.inc(lv("math", "alice"));
  f.selections.inc(lv("confidence", "m1", "math", "alice"));
  f.errors.inc(lv("timeout", "alice"));
  f.active.add(2.0);
  f.latency.observe(lv("m1", "alice"), 4.0);

  Baseline baseline = gather_raw_counters(f.registry);
  // One entry for each counter series touched above: requests, costs, tokens, matches, selections
  // and errors. The gauge and the histogram add none.
  EXPECT_EQ(baseline.size(), 6u);  // counters only
  // The labels in a key are sorted by name, not in the order the family declares them, so a key
  // written by hand has to be sorted too.
  MetricKey key{"plovrek_requests_total",
                {{"endpoint", "/v1/chat/completions"},
                 {"method", "POST"},
                 {"status_code", "200"},
                 {"user_id", "alice"}}};
  EXPECT_EQ(baseline.at(key), 5.0);

  // Right after the reset every counted row is still listed, at 0.
  auto zero = gather_snapshot(f.registry, baseline);
  EXPECT_EQ(zero.total_requests, 0.0);
  EXPECT_EQ(zero.total_cost, 0.0);
  EXPECT_EQ(zero.errors, 0.0);
  EXPECT_EQ(zero.model_costs, (Map{{"m1", 0.0}}));
  EXPECT_EQ(zero.triggered_routes, (Map{{"math", 0.0}}));
  EXPECT_EQ(zero.model_selections, (Map{{"m1", 0.0}}));
  EXPECT_EQ(zero.errors_by_type, (Map{{"timeout", 0.0}}));
  EXPECT_EQ(zero.model_tokens.at("m1"), (ModelTokens{0.0, 0.0}));
  // The baseline does not touch the gauge or the mean latency, so both keep their values across a
  // reset.
  EXPECT_EQ(zero.active_connections, 2.0);
  EXPECT_EQ(zero.model_latencies, (Map{{"m1", 4.0}}));

  f.requests.inc(lv("POST", "200", "/v1/chat/completions", "alice"));        // growth only
  f.requests.inc_by(lv("POST", "200", "/v1/chat/completions", "new"), 4.0);  // new: in full
  // alice's series has grown from 5 to 6 and counts 1; the new series has no baseline and counts
  // its full 4, which makes 5.
  auto later = gather_snapshot(f.registry, baseline);
  EXPECT_EQ(later.total_requests, 5.0);

  // A series below its baseline reads 0, never negative; so does a NaN difference.
  Baseline high = baseline;
  high[key] = 100.0;
  high[MetricKey{"plovrek_request_cost_dollars_total",
                 {{"currency", "USD"}, {"model", "m1"}, {"user_id", "alice"}}}] =
      std::numeric_limits<double>::quiet_NaN();
  // The floor applies to each series before summing: alice's 6 - 100 becomes 0 and the new series
  // adds 4. Flooring only the sum would turn -94 + 4 into 0.
  auto floored = gather_snapshot(f.registry, high);
  EXPECT_EQ(floored.total_requests, 4.0);
  EXPECT_EQ(floored.total_cost, 0.0);
}

TEST(MetricsReader, ZeroCountLatencyGivesNoRow) {
  using metrics::HistogramData;
  metrics::MetricFamily latency{
      "plovrek_model_request_duration_seconds", "h", metrics::MetricKind::Histogram, {}};
  // These two series have no observations, so their mean would be 0 / 0. The third has a count of
  // 3 but no model label, so there is no name to list it under.
  latency.series.push_back({{{"model", "idle"}, {"user_id", "a"}}, HistogramData{{}, 0, 0.0}});
  latency.series.push_back({{{"model", "idle"}, {"user_id", "b"}}, HistogramData{{}, 0, 0.0}});
  latency.series.push_back({{{"user_id", "no-model"}}, HistogramData{{}, 3, 3.0}});
  std::vector<metrics::MetricFamily> families = {latency};
  EXPECT_TRUE(snapshot_from_families(families, {}).model_latencies.empty());
}

TEST(MetricsReader, FamilyKindsDecideWhatIsRead) {
  using metrics::MetricKind;
  // The values below are mostly distinct powers of two, so the total tells which request families
  // were read: 1 + 2 + 4 = 7 means the untyped-by-absence, counter and unknown kinds, and none of
  // the others.
  auto family = [](std::string name, std::optional<MetricKind> kind, double value,
                   std::vector<metrics::LabelPair> labels = {}) {
    return metrics::MetricFamily{std::move(name), "h", kind, {{std::move(labels), value}}};
  };
  const std::vector<metrics::MetricFamily> families = {
      family("plovrek_requests_total", std::nullopt, 1.0),  // no type: counter
      family("plovrek_requests_total", MetricKind::Counter, 2.0),
      family("plovrek_requests_total", static_cast<MetricKind>(42), 4.0),  // unknown: counter
      family("plovrek_requests_total", MetricKind::Gauge, 8.0),            // wrong kind
      family("plovrek_requests_total", MetricKind::Summary, 16.0),
      family("plovrek_requests_total", MetricKind::Untyped, 32.0),
      family("plovrek_active_connections", MetricKind::Counter, 64.0),
      family("plovrek_other_total", MetricKind::Counter, 128.0),
      family("plovrek_signal_errors_total", MetricKind::Counter, 1.0, {{"signal_type", "S"}}),
      family("plovrek_signal_errors_total", MetricKind::Counter, 1.0,
             {{"signal_type", "S"}, {"error_type", "E"}}),
      family("plovrek_signal_errors_total", MetricKind::Counter, 1.0, {{"error_type", "E"}}),
      family("plovrek_decision_match_total", MetricKind::Counter, 1.0, {{"user_id", "u"}}),
  };
  auto s = snapshot_from_families(families, {});
  EXPECT_EQ(s.total_requests, 7.0);
  // A counter under the gauge's name is ignored, so the 64 does not appear.
  EXPECT_EQ(s.active_connections, 0.0);
  // A missing error_type leaves an empty part after the colon, while a missing signal_type drops
  // the series. A match without decision_name likewise gives no route.
  EXPECT_EQ(s.errors_by_type, (Map{{"S:", 1.0}, {"S:E", 1.0}}));
  EXPECT_TRUE(s.triggered_routes.empty());

  // Raw counters are not limited to the families a snapshot reads, so plovrek_other_total is kept
  // as well.
  auto raw = raw_counters(families);
  EXPECT_TRUE(raw.contains(MetricKey{"plovrek_other_total", {}}));
  // Equal keys: the later series replaces the earlier value.
  EXPECT_EQ(raw.at(MetricKey{"plovrek_requests_total", {}}), 4.0);
}

}  // namespace
}  // namespace plovrek::tui::metrics_reader
