/*
 * Registers the metrics, gives each at least one update with fixed values, and compares the
 * complete text exposition with a fixture. A single gather result serves both halves of the test:
 * the text comparison, and a walk that matches its families against the catalogue rows. A change
 * to a help text, label, bucket bound, order or number format therefore fails here until the
 * fixture agrees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metrics/collectors.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"

// Runs in a process of its own so that the exposition holds exactly the updates below.
namespace plovrek::metrics {
namespace {

// Having no default branch lets a compiler that warns about unhandled enumerators point here when
// a shape is added. A value outside the cases gives Untyped.
MetricKind kind_of(collectors::MetricShape shape) {
  switch (shape) {
    case collectors::MetricShape::CounterVec:
      return MetricKind::Counter;
    case collectors::MetricShape::HistogramVec:
      return MetricKind::Histogram;
    case collectors::MetricShape::GaugeVec:
    case collectors::MetricShape::Gauge:
      return MetricKind::Gauge;
  }
  return MetricKind::Untyped;
}

// Binary mode keeps line ends untranslated for the exact comparison. A file that cannot be opened
// yields an empty string rather than an error, so the caller has to check for that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(GoldenExposition, OneUpdateOfEveryMetric) {
  using namespace collectors;
  // Must come before gather, which sees registered metrics only. It also sets BUILD_INFO itself,
  // which is why no call below does.
  init_metrics();
  increment_requests_total("POST", "200", "/v1/chat/completions", "u1");
  // A second user keeps the 3 restored requests in a series apart from the live one of u1.
  reseed_requests_total("u2", 3.0);
  increment_routing_decisions_total("success", "math", "u1");
  observe_routing_duration("math", "u1", 0.25);
  increment_errors_total("validation_error", "u1");
  increment_active_connections();
  // Covers three metrics in one call: the request cost counter, its histogram and the routing cost
  // counter.
  observe_request_cost("m1", "u1", "USD", 0.001, 0.0045);
  observe_cost_savings("math", "u1", "USD", 0.002);
  // Fills four counter series, with 100 - 30 = 70 for prompt, and two histogram series with the
  // full counts.
  increment_tokens_total("m1", "u1", 100, 20, 30, 0);
  observe_model_request_duration("m1", "u1", 1.5);
  observe_model_tpot("m1", 0.02);
  observe_model_ttft("m1", 0.3);
  increment_usage_estimated("m1", "missing_usage");
  increment_signal_extraction("keyword", "billing", "u1");
  increment_signal_match("keyword", "billing", "u1");
  observe_signal_duration("keyword", "u1", 0.0002);
  increment_signal_errors("domain", "timeout", "u1");
  observe_classification_confidence("math", "domain", "u1", 0.93);
  increment_classification("math", "physics", "u1");
  set_classification_degraded_mode("temperature_dropped", true);
  increment_classification_degradation("temperature_dropped");
  increment_cache_operations("semantic", "get", "hit");
  observe_cache_operation_duration("semantic", "get", 0.00002);
  set_cache_entries("semantic", 12.0);
  increment_cache_plugin_hits("math");
  increment_cache_plugin_misses("default");
  increment_plugin_execution("semantic-cache", "math", "success", "u1");
  observe_plugin_execution_duration("semantic-cache", "u1", 0.004);
  increment_plugin_errors("pii", "timeout", "u1");
  increment_pii_violations("m1", "EMAIL", "u1");
  increment_decision_evaluation("u1");
  increment_decision_match("math", "u1");
  observe_decision_confidence("math", "u1", 0.75);
  increment_model_routing_modification("m1", "m2", "u1");
  increment_model_selection("confidence", "m1", "math", "u1");
  // Appears in the exposition as acme, since the collector trims the label.
  increment_model_provider("m1", " acme ");
  increment_reasoning_decisions("math", "m1", "true", "high", "u1");
  increment_model_request_errors("m2", "timeout", "u1");
  increment_context_length_retries("m1", "recovered");
  increment_reasoning_effort_usage("openai", "high", "u1");
  increment_quota_exceeded("u3");

  const std::vector<MetricFamily> families = REGISTRY().gather();
  const std::string expected =
      read_file(std::string(PLOVREK_SOURCE_DIR) + "/tests/fixtures/metrics/exposition.txt");
  ASSERT_FALSE(expected.empty());
  // Covers what the walk below leaves out: the order of families and series, and how the numbers
  // are written.
  EXPECT_EQ(encode_text(families), expected);

  // Every metric of the table shows above, as its row declares it; a new row wants its update
  // here and its lines in the fixture.
  std::map<std::string_view, const MetricFamily*> by_name;
  // Keys and pointers refer into families, so that vector must stay alive and unchanged while the
  // map is in use.
  for (const auto& family : families) by_name.emplace(family.name, &family);
  // Equal sizes here, together with each row being found below, rule out a family that has no row.
  EXPECT_EQ(by_name.size(), catalogue().size());
  for (const CatalogueRow& row : catalogue()) {
    SCOPED_TRACE(row.static_name);
    auto found = by_name.find(row.name);
    ASSERT_NE(found, by_name.end()) << row.name << " has no update in this test";
    const MetricFamily& family = *found->second;
    EXPECT_EQ(family.help, row.help);
    EXPECT_EQ(family.kind, kind_of(row.shape));
    for (const Series& series : family.series) {
      // Collected anew for each series, because every series carries its own name and value pairs
      // and must keep the row's label order.
      std::vector<std::string_view> label_names;
      for (const auto& [name, value] : series.labels) label_names.push_back(name);
      EXPECT_TRUE(std::ranges::equal(label_names, row.labels));
      // Counters and gauges hold a plain double, for which get_if gives null, so bounds are
      // compared for histograms alone. The +Inf bucket is not among them, as the encoder adds it.
      if (const auto* histogram = std::get_if<HistogramData>(&series.value)) {
        std::vector<double> bounds;
        for (const auto& bucket : histogram->buckets) bounds.push_back(bucket.upper_bound);
        EXPECT_TRUE(std::ranges::equal(bounds, row.buckets));
      }
    }
  }
}

}  // namespace
}  // namespace plovrek::metrics
