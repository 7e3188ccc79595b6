// Costs, the load plan and the three reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "benchmark/cost.hpp"
#include "benchmark/results.hpp"
#include "benchmark/runner/load_simulation.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::benchmark {
namespace {

using ::testing::HasSubstr;

// Builds a price entry from rates per million tokens, so 1000 prompt tokens at a rate of 2.0 cost
// 1000 * 2.0 / 1e6 = 0.002.
config::schema::ModelPricing price(double prompt, double completion, std::string currency = "USD") {
  config::schema::ModelPricing p;
  p.prompt_per_1m = prompt;
  p.completion_per_1m = completion;
  p.currency = std::move(currency);
  return p;
}

// A context with only the price tables the cost step reads.
runner::BenchmarkContext priced_context() {
  // The cases in these tests already name their model, so the engine gets an empty configuration
  // and only the price fields below matter.
  runner::BenchmarkContext context{.decision_engine = routing::DecisionEngine({})};
  // The two names differ only in case and carry different rates, so a lookup that ignored case
  // would give wrong sums.
  context.pricing = {{"b", price(2.0, 8.0)}, {"B", price(1.0, 2.0)}};
  context.priced_models = {"b", "B"};
  // Equal to the rates of "b": a case routed to "b" saves nothing, while one routed to "B" does.
  context.baseline_pricing = price(2.0, 8.0);
  return context;
}

// An absent count is kept apart from zero: a case lacking both counts is skipped, while a case
// lacking one is still priced.
runner::CaseResult case_of(std::string model, std::optional<std::uint32_t> prompt,
                           std::optional<std::uint32_t> completion) {
  return runner::CaseResult{"c", std::move(model), prompt, completion};
}

// Sums are compared with exact equality, so the order of the floating-point operations is part of
// what is tested. Regrouping the additions in the cost code can change the last bit and fail the
// test.
TEST(ComputeCosts, PricesCasesInTheFixedOrder) {
  auto context = priced_context();
  // Has to exist before the costs are computed, because the warnings counted below are logged
  // during that call.
  testing::LogCapture log;
  const std::vector<runner::CaseResult> cases = {
      case_of("B", 1000, 500), case_of("a", 2000, std::nullopt), case_of("b", std::nullopt, 500),
      case_of("b", std::nullopt, std::nullopt), case_of("", std::nullopt, std::nullopt)};
  auto costs = compute_costs(cases, context);
  // One line per case with at least one count, in input order, all at baseline rates with a
  // missing count as 0: 0.006 + 0.004 + 0.004 = 0.014.
  const double baseline = (1000 * 2.0 / 1e6 + 0.0 + 500 * 8.0 / 1e6 + 0.0) +
                          (2000 * 2.0 / 1e6 + 0.0 + 0 * 8.0 / 1e6 + 0.0) +
                          (0 * 2.0 / 1e6 + 0.0 + 500 * 8.0 / 1e6 + 0.0);
  EXPECT_EQ(costs.baseline_cost, baseline);
  EXPECT_EQ(costs.per_model.at("B"), 1000 * 1.0 / 1e6 + 0.0 + 500 * 2.0 / 1e6 + 0.0);
  // "a" has no price, yet it gets an entry of zero and counts among the three cases with cost. Its
  // tokens still add 0.004 to the baseline.
  EXPECT_EQ(costs.per_model.at("a"), 0.0);
  EXPECT_EQ(costs.per_model.at("b"), 0.004);
  EXPECT_EQ(costs.cases_with_cost, 3u);
  EXPECT_EQ(costs.cases_without_cost, 2u);
  EXPECT_EQ(costs.currency, "USD");
  EXPECT_EQ(costs.savings_percent,
            (costs.baseline_cost - costs.actual_cost) / costs.baseline_cost * 100);
  int warnings = 0;
  for (const auto& e : log.events()) {
    warnings += e.message == "Test case missing token usage, skipping cost calculation";
  }
  EXPECT_EQ(warnings, 2);

  // A missing completion count adds nothing: 1000 * 2.0 / 1e6 = 0.002.
  EXPECT_EQ(compute_costs({case_of("b", 1000, std::nullopt)}, context).actual_cost, 0.002);
}

TEST(ComputeCosts, BaselinesAndCurrency) {
  auto context = priced_context();
  // Ten tokens each way cost 0.0001 on "b" but 0.00003 at this baseline, so savings come out near
  // -233% and must not be clamped to zero.
  context.baseline_pricing = price(1.0, 2.0);  // cheaper than the routed model
  auto dearer = compute_costs({case_of("b", 10, 10)}, context);
  EXPECT_LT(dearer.savings_percent, 0.0);

  // With a baseline of zero the savings formula would divide by zero; the result is defined as 0
  // instead.
  context.baseline_pricing.reset();  // a baseline without a price
  auto unpriced = compute_costs({case_of("b", 10, 10)}, context);
  EXPECT_EQ(unpriced.baseline_cost, 0.0);
  EXPECT_EQ(unpriced.savings_percent, 0.0);

  // "B" stays in USD, so the result shows that the order of priced_models decides the currency,
  // even when there are no cases.
  context.pricing.at("b").currency = "EUR";
  EXPECT_EQ(compute_costs({}, context).currency, "EUR");  // the first priced model's
  // Without any prices the currency falls back to USD, and the unpriced model is still listed at
  // zero cost.
  runner::BenchmarkContext bare{.decision_engine = routing::DecisionEngine({})};
  auto none = compute_costs({case_of("x", 5, 5)}, bare);
  EXPECT_EQ(none.currency, "USD");
  EXPECT_EQ(none.per_model.at("x"), 0.0);
}

TEST(LoadPlan, CountsAndBatches) {
  struct Case {
    const char* label;
    std::size_t cases;
    std::optional<BenchmarkWorkload> workload;
    // The expected plan. The interval is a tenth of the total, rounded down but at least 1: 30
    // requests give 3, 7 give 1.
    std::uint64_t total, concurrency, interval;
  };
  // With a workload, the total is duration times rate when both are set, otherwise the number of
  // cases; it is then raised to the concurrency if smaller, as 1 * 2 = 2 becomes 8. Zero
  // concurrency becomes 1, and an overflowing product stays at the maximum instead of wrapping. No
  // workload gives 50 requests whatever the number of cases.
  const std::vector<Case> cases = {
      {"no workload", 3, std::nullopt, 50, 50, 5},
      {"zero concurrency", 3, BenchmarkWorkload{"zero", 0, std::nullopt, std::nullopt}, 3, 1, 1},
      {"2 s at 25 rps", 5, BenchmarkWorkload{"w", 10, 2, 25}, 50, 10, 5},
      {"1 s at 30 rps", 5, BenchmarkWorkload{"w", 4, 1, 30}, 30, 4, 3},
      {"rate without duration", 7, BenchmarkWorkload{"w", 3, std::nullopt, 9}, 7, 3, 1},
      {"fewer requests than concurrency", 2, BenchmarkWorkload{"w", 8, 1, 2}, 8, 8, 1},
      {"saturating product", 1,
       BenchmarkWorkload{"w", 1, std::numeric_limits<std::uint64_t>::max(), 2},
       std::numeric_limits<std::uint64_t>::max(), 1,
       std::numeric_limits<std::uint64_t>::max() / 10},
  };
  for (const auto& c : cases) {
    auto plan = runner::plan_load(c.cases, c.workload);
    EXPECT_EQ(plan.total_requests, c.total) << c.label;
    EXPECT_EQ(plan.concurrency, c.concurrency) << c.label;
    EXPECT_EQ(plan.progress_interval, c.interval) << c.label;
  }
}

// Shared by the three report tests, so changing a number here means updating the expected output
// of each. The currency keeps its default, which the reports show as USD.
BenchmarkResults sample_results() {
  BenchmarkResults r;
  r.test_set_name = "cost-set";
  r.accuracy = AccuracyResults::from_counts(5, 4);
  // Positional: minimum, maximum, mean, p50, p95, p99. The maximum comes before the mean.
  r.latency = LatencyResults{0.25, 1.0, 0.5, 0.5, 0.95, 0.99};
  r.idle_rss_mb = 12;
  r.loaded_rss_mb = 14;
  r.cost.baseline_cost = 0.014;
  r.cost.actual_cost = 0.006;
  r.cost.savings_percent = (0.014 - 0.006) / 0.014 * 100;
  // Deliberately out of order: the reports list B, a, b, with uppercase sorting before lowercase.
  r.cost.per_model = {{"b", 0.004}, {"a", 0.0}, {"B", 0.002}};
  r.cost.cases_with_cost = 3;
  r.cost.cases_without_cost = 2;
  return r;
}

// Rounding works on the exact stored double. 12.25 and 0.25 are true ties and go to the even
// digit, while 12.35 and 0.015 are stored slightly below their decimal form and round down.
TEST(Reports, FixedPointRoundsTheBinaryValue) {
  EXPECT_EQ(fixed(12.25, 1), "12.2");
  EXPECT_EQ(fixed(12.35, 1), "12.3");
  EXPECT_EQ(fixed(0.015, 2), "0.01");
  EXPECT_EQ(fixed(0.25, 1), "0.2");
  EXPECT_EQ(fixed(200.0 / 3.0, 1), "66.7");
  EXPECT_EQ(fixed(std::nan(""), 1), "NaN");
  EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
  EXPECT_EQ(currency_symbol("EUR"), "€");
  // Currency codes match case-sensitively; an unknown one is used as its own prefix, followed by a
  // space.
  EXPECT_EQ(currency_symbol("eur"), "eur ");
  EXPECT_EQ(currency_symbol("JPY") + fixed(12.0, 2), "JPY 12.00");
}

TEST(Reports, Text) {
  // The rounding shows here too: 0.25 prints as 0.2, 0.95 as 0.9, and both 0.014 and 0.006 as
  // $0.01, although savings are 57.1%.
  const std::string expected =
      "plovrek Benchmark Results\n"
      "========================\n"
      "Test Set: cost-set (5 cases)\n"
      "\n"
      "Routing Accuracy: 80.0% (4/5 correct)\n"
      "\n"
      "Latency (routing overhead):\n"
      "  Min: 0.2ms | Max: 1.0ms | Mean: 0.5ms\n"
      "  p50: 0.5ms | p95: 0.9ms | p99: 1.0ms\n"
      "\n"
      "Memory Footprint:\n"
      "  Idle RSS: 12 MB\n"
      "  Loaded RSS (50 rps): 14 MB\n"
      "\n"
      "Cost Analysis:\n"
      "  Currency: USD\n"
      "  Baseline (single model): $0.01\n"
      "  Routed cost: $0.01\n"
      "  Savings: 57.1%\n"
      "  Per-model costs:\n"
      "    B: $0.00\n"
      "    a: $0.00\n"
      "    b: $0.00\n"
      "  Note: 2 of 5 cases lacked token usage (cost skipped)\n";
  EXPECT_EQ(sample_results().format_text(), expected);

  // Without per-model costs and skipped cases, both the heading and the note disappear, leaving
  // the savings line last.
  auto plain = sample_results();
  plain.cost.per_model.clear();
  plain.cost.cases_without_cost = 0;
  plain.cost.savings_percent = std::nan("");
  const auto text = plain.format_text();
  EXPECT_THAT(text, ::testing::EndsWith("  Savings: NaN%\n"));
}

TEST(Reports, Markdown) {
  // The report contains the current date, so fragments around it are matched rather than the whole
  // text.
  const auto md = sample_results().format_markdown();
  EXPECT_THAT(md, ::testing::StartsWith("# plovrek Benchmark Summary\n\n**Test Set:** cost-set | "
                                        "**Date:** "));
  EXPECT_THAT(md, HasSubstr("| Accuracy | 80.0% |\n"));
  EXPECT_THAT(md, HasSubstr("| Idle RSS | 12MB |\n| Loaded RSS (50 rps) | 14MB |\n"));
  EXPECT_THAT(md, HasSubstr("| Savings | 57.1% |\n\n### Per-Model Costs\n\n| Model | Cost |\n"
                            "|-------|------|\n| B | $0.00 |\n| a | $0.00 |\n| b | $0.00 |\n\n"
                            "> Note: 2 of 5 cases lacked token usage data (cost skipped)\n"));
  EXPECT_THAT(md, ::testing::EndsWith("\n---\n*Generated by plovrek benchmark*\n"));
}

TEST(Reports, Json) {
  // Numbers keep full precision here, unlike the rounded text and Markdown forms, and keys follow
  // a fixed, non-alphabetical order. The text has no trailing newline.
  auto json = sample_results().format_json();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\n"
            "  \"test_set_name\": \"cost-set\",\n"
            "  \"accuracy\": {\n"
            "    \"total\": 5,\n"
            "    \"correct\": 4,\n"
            "    \"accuracy_percent\": 80.0\n"
            "  },\n"
            "  \"latency\": {\n"
            "    \"min_ms\": 0.25,\n"
            "    \"max_ms\": 1.0,\n"
            "    \"mean_ms\": 0.5,\n"
            "    \"p50_ms\": 0.5,\n"
            "    \"p95_ms\": 0.95,\n"
            "    \"p99_ms\": 0.99\n"
            "  },\n"
            "  \"memory\": {\n"
            "    \"idle_rss_mb\": 12,\n"
            "    \"loaded_rss_mb\": 14\n"
            "  },\n"
            "  \"cost\": {\n"
            "    \"baseline_cost\": 0.014,\n"
            "    \"actual_cost\": 0.006,\n"
            "    \"savings_percent\": 57.14285714285714,\n"
            "    \"currency\": \"USD\",\n"
            "    \"per_model\": {\n"
            "      \"B\": 0.002,\n"
            "      \"a\": 0.0,\n"
            "      \"b\": 0.004\n"
            "    },\n"
            "    \"cases_with_cost\": 3,\n"
            "    \"cases_without_cost\": 2\n"
            "  }\n"
            "}");

  // A default result must still serialize: zero doubles keep their ".0", small values use a short
  // exponent, and NaN becomes null because JSON has no such number.
  BenchmarkResults empty;
  empty.cost.baseline_cost = 1e-6;
  empty.cost.savings_percent = std::nan("");
  auto text = empty.format_json();
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("\"accuracy_percent\": 0.0\n"));
  EXPECT_THAT(*text, HasSubstr("\"p99_ms\": 0.0\n"));
  EXPECT_THAT(*text, HasSubstr("\"baseline_cost\": 1e-6,\n"));
  EXPECT_THAT(*text, HasSubstr("\"savings_percent\": null,\n"));
  EXPECT_THAT(*text, HasSubstr("\"per_model\": {},\n"));
}

}  // namespace
}  // namespace plovrek::benchmark
