/*
 * Calls the collector functions with literal labels and amounts, then reads the process-wide
 * metrics back through their accessors and compares values. Nothing is registered here, because
 * get reads a metric's own storage. Where logging matters, a LogCapture opened before the calls
 * holds the events to compare. The last test walks the catalogue instead and holds each row
 * against the metric its accessor returns.
 */
#include "metrics/collectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>

#include "tests/support/log_capture.hpp"

// The statics are process-wide; every test uses its own user id or label values so that series
// from other tests never meet.
namespace plovrek::metrics::collectors {
namespace {

// The array's size follows from the argument count, so a call names one value per label, in the
// order of the metric's label names.
template <class... V>
std::array<std::string_view, sizeof...(V)> lv(V... v) {
  return {std::string_view(v)...};
}

// The fallback of -1 keeps a series that was never created apart from one that holds 0, so the
// checks for 0 below also prove that the series exists.
double tokens(std::string_view model, std::string_view user, std::string_view type) {
  return TOKENS_TOTAL()->get(lv(model, user, type)).value_or(-1.0);
}

TEST(Collectors, TokensSplitIntoUncachedAndCachedParts) {
  // The 100 prompt tokens include the 30 cached ones, so prompt gets 100 - 30 = 70, while
  // completion gets 20 - 0 = 20.
  increment_tokens_total("m", "tokens-split", 100, 20, 30, 0);
  EXPECT_EQ(tokens("m", "tokens-split", "prompt"), 70.0);
  EXPECT_EQ(tokens("m", "tokens-split", "completion"), 20.0);
  EXPECT_EQ(tokens("m", "tokens-split", "cached_prompt"), 30.0);
  EXPECT_EQ(tokens("m", "tokens-split", "cached_completion"), 0.0);
  auto prompt = TOKENS_PER_REQUEST()->get(lv("m", "tokens-split", "prompt"));
  auto completion = TOKENS_PER_REQUEST()->get(lv("m", "tokens-split", "completion"));
  ASSERT_TRUE(prompt && completion);
  // Cached tokens are not taken off in the histogram: its sum is 100 where the counter holds 70.
  EXPECT_EQ(prompt->sum, 100.0);
  EXPECT_EQ(completion->sum, 20.0);
  EXPECT_FALSE(TOKENS_PER_REQUEST()->get(lv("m", "tokens-split", "cached_prompt")));

  // More cached than reported saturates at 0; the histogram still sees the reported count.
  increment_tokens_total("m", "tokens-over", 10, 5, 40, 9);
  // 10 - 40 and 5 - 9 fall below zero, hence 0, while the cached counts go in whole. The parts can
  // therefore add up to more than was reported: 0 + 40 against 10.
  EXPECT_EQ(tokens("m", "tokens-over", "prompt"), 0.0);
  EXPECT_EQ(tokens("m", "tokens-over", "completion"), 0.0);
  EXPECT_EQ(tokens("m", "tokens-over", "cached_prompt"), 40.0);
  EXPECT_EQ(tokens("m", "tokens-over", "cached_completion"), 9.0);
  EXPECT_EQ(TOKENS_PER_REQUEST()->get(lv("m", "tokens-over", "prompt"))->sum, 10.0);

  // All zeros still create the four series and two observations.
  increment_tokens_total("m", "tokens-zero", 0, 0, 0, 0);
  for (auto type : {"prompt", "completion", "cached_prompt", "cached_completion"}) {
    EXPECT_EQ(tokens("m", "tokens-zero", type), 0.0) << type;
  }
  EXPECT_EQ(TOKENS_PER_REQUEST()->get(lv("m", "tokens-zero", "prompt"))->count, 1u);
  EXPECT_EQ(TOKENS_PER_REQUEST()->get(lv("m", "tokens-zero", "completion"))->count, 1u);

  // The largest counts convert exactly.
  increment_tokens_total("m", "tokens-max", 4294967295u, 0, 0, 0);
  // A double holds whole numbers exactly up to 2^53, so 2^32 - 1 can be compared with plain
  // equality.
  EXPECT_EQ(tokens("m", "tokens-max", "prompt"), 4294967295.0);
}

TEST(Collectors, ProviderLabelIsTrimmedCheckedAndCut) {
  // Opened ahead of the accepted labels too, so that the check for no events before the loop
  // covers them.
  plovrek::testing::LogCapture cap;
  increment_model_provider("prov-ok", " acme ");
  increment_model_provider("prov-ok",
                           "\xC2\xA0"
                           "acme\xE2\x80\x83");  // NBSP, EM SPACE
  increment_model_provider("prov-ok", "big cloud");
  // Both spellings end in one series, hence 2. The trim has to know Unicode spaces: one that
  // removed only ASCII blanks would leave non-ASCII bytes behind, and such bytes get a label
  // rejected, as the last loop shows.
  EXPECT_EQ(MODEL_PROVIDER_TOTAL()->get(lv("prov-ok", "acme")), 2.0);
  EXPECT_EQ(MODEL_PROVIDER_TOTAL()->get(lv("prov-ok", "big cloud")), 1.0);

  // Mixes letters and digits with the dot, hyphen, underscore and inner space that a label may
  // contain. The cut at 48 falls after the h of the second lowercase run: 14 + 16 + 10 + 8 = 48.
  const std::string sixty = "abcdefghij.-_ KLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrst";
  ASSERT_EQ(sixty.size(), 60u);
  increment_model_provider("prov-long", sixty);
  EXPECT_EQ(MODEL_PROVIDER_TOTAL()->get(lv("prov-long", sixty.substr(0, 48))), 1.0);
  EXPECT_FALSE(MODEL_PROVIDER_TOTAL()->get(lv("prov-long", sixty)));

  EXPECT_TRUE(cap.events().empty());
  // Tab and newline stand inside the text, where trimming does not reach them, and text of spaces
  // alone has nothing left after the trim.
  for (std::string_view bad : {"a/b", "a\tb", "", "  ", "caf\xC3\xA9", "a\nb", "x\"y"}) {
    cap.clear();
    increment_model_provider("prov-bad", bad);
    auto events = cap.events();
    ASSERT_EQ(events.size(), 1u) << bad;
    EXPECT_EQ(events[0].level, utils::log::Level::Debug);
    EXPECT_EQ(events[0].target, "plovrek::metrics::collectors");
    EXPECT_EQ(events[0].message,
              "upstream provider label rejected as out of bounds; skipping increment");
    // Comparing all the fields at once also proves that the rejected text itself is not logged,
    // just the model.
    EXPECT_EQ(events[0].fields, (utils::log::Fields{{"model", "prov-bad"}}));
  }
}

TEST(Collectors, ReseedAddsRestoredRequestsAsSuccessfulCompletions) {
  const auto series = lv("POST", "200", "/v1/chat/completions", "reseed-user");
  // Amounts of zero or less must not even create the series; adding 0 to a counter would, as the
  // routing cost in the next test does.
  reseed_requests_total("reseed-user", 0.0);
  reseed_requests_total("reseed-user", -1.0);
  EXPECT_FALSE(REQUESTS_TOTAL()->get(series));
  reseed_requests_total("reseed-user", 12.0);
  EXPECT_EQ(REQUESTS_TOTAL()->get(series), 12.0);
  // A live request with the same labels continues the restored series, 12 + 1 = 13, so both share
  // one total.
  increment_requests_total("POST", "200", "/v1/chat/completions", "reseed-user");
  EXPECT_EQ(REQUESTS_TOTAL()->get(series), 13.0);
}

TEST(Collectors, RequestCostFeedsThreeMetrics) {
  observe_request_cost("cost-model", "cost-user", "USD", 0.0, 0.0045);
  EXPECT_EQ(REQUEST_COST_DOLLARS_TOTAL()->get(lv("cost-model", "cost-user", "USD")), 0.0045);
  auto hist = REQUEST_COST_DOLLARS()->get(lv("cost-model", "cost-user"));
  ASSERT_TRUE(hist);
  EXPECT_EQ(hist->count, 1u);
  EXPECT_EQ(hist->sum, 0.0045);
  // A routing cost of 0 still creates its series.
  EXPECT_EQ(ROUTING_COST_DOLLARS_TOTAL()->get(lv("cost-user", "USD")), 0.0);

  // The routing cost is not added to the request cost: the total becomes 0.0045 + 0.5, without the
  // 0.25.
  observe_request_cost("cost-model", "cost-user", "USD", 0.25, 0.5);
  EXPECT_EQ(ROUTING_COST_DOLLARS_TOTAL()->get(lv("cost-user", "USD")), 0.25);
  // The sum of two rounded doubles may differ from the literal in its last bits, so this
  // comparison allows a few units of rounding.
  EXPECT_DOUBLE_EQ(*REQUEST_COST_DOLLARS_TOTAL()->get(lv("cost-model", "cost-user", "USD")),
                   0.5045);
}

TEST(Collectors, GaugesStoreOrAdd) {
  set_classification_degraded_mode("degraded-kind", true);
  EXPECT_EQ(CLASSIFICATION_DEGRADED_MODE()->get(lv("degraded-kind")), 1.0);
  // Turning the mode off writes 0 into the same series rather than removing it.
  set_classification_degraded_mode("degraded-kind", false);
  EXPECT_EQ(CLASSIFICATION_DEGRADED_MODE()->get(lv("degraded-kind")), 0.0);

  set_cache_entries("entries-backend", 7.0);
  // The second call replaces the first; adding would leave 10.
  set_cache_entries("entries-backend", 3.0);
  EXPECT_EQ(CACHE_ENTRIES()->get(lv("entries-backend")), 3.0);

  // This gauge has no label to keep tests apart, so the check is relative to the value found: +1
  // +1 -1 leaves before + 1. The last decrement puts that value back.
  double before = ACTIVE_CONNECTIONS()->get();
  increment_active_connections();
  increment_active_connections();
  decrement_active_connections();
  EXPECT_EQ(ACTIVE_CONNECTIONS()->get(), before + 1.0);
  decrement_active_connections();
}

TEST(Collectors, GeneratedCollectorsApplyTheirKindsOperation) {
  // A counter adds one per call, or the amount passed after its labels.
  increment_errors_total("generated-type", "generated-user");
  increment_errors_total("generated-type", "generated-user");
  EXPECT_EQ(ERRORS_TOTAL()->get(lv("generated-type", "generated-user")), 2.0);
  observe_cost_savings("generated-decision", "generated-user", "USD", 0.25);
  observe_cost_savings("generated-decision", "generated-user", "USD", 0.5);
  EXPECT_EQ(COST_SAVINGS_DOLLARS_TOTAL()->get(lv("generated-decision", "generated-user", "USD")),
            0.75);

  // A histogram observes the value into the row's buckets.
  observe_model_tpot("generated-model", 0.015);
  auto tpot = MODEL_TPOT_SECONDS()->get(lv("generated-model"));
  ASSERT_TRUE(tpot);
  EXPECT_EQ(tpot->count, 1u);
  EXPECT_EQ(tpot->sum, 0.015);
  // The sizes match, so the data holds just the configured bounds, with no entry for +Inf. The
  // assertion also guards the indexing below.
  ASSERT_EQ(tpot->buckets.size(), kTpotBuckets.size());
  EXPECT_EQ(tpot->buckets[2].upper_bound, 0.01);
  // 0.015 lies above 0.01 and under 0.02, so the cumulative count steps from 0 to 1 between these
  // two buckets.
  EXPECT_EQ(tpot->buckets[2].cumulative_count, 0u);
  EXPECT_EQ(tpot->buckets[3].upper_bound, 0.02);
  EXPECT_EQ(tpot->buckets[3].cumulative_count, 1u);
}

TEST(Collectors, CatalogueRowsMatchTheirStatics) {
  auto rows = catalogue();
  std::set<std::string_view> names;
  std::set<std::string_view> static_names;
  for (const auto& row : rows) {
    auto outcome = row.access();
    ASSERT_TRUE(outcome) << row.static_name;
    EXPECT_EQ((*outcome)->name(), row.name);
    EXPECT_TRUE(row.name.starts_with("plovrek_"));
    names.insert(row.name);
    static_names.insert(row.static_name);
    // Both gauge shapes share one kind. A shape added later would land in the last branch as well,
    // so it needs its own case here.
    MetricKind expected = row.shape == MetricShape::CounterVec     ? MetricKind::Counter
                          : row.shape == MetricShape::HistogramVec ? MetricKind::Histogram
                                                                   : MetricKind::Gauge;
    EXPECT_EQ((*outcome)->kind(), expected) << row.static_name;
    if (expected == MetricKind::Counter) {
      EXPECT_TRUE(row.name.ends_with("_total"));
    }
    // The built metric carries the row's texts, label names in order and bucket bounds.
    const MetricOpts& opts = (*outcome)->core()->opts();
    EXPECT_EQ(opts.help, row.help) << row.static_name;
    EXPECT_TRUE(std::ranges::equal(opts.label_names, row.labels)) << row.static_name;
    EXPECT_TRUE(std::ranges::equal(opts.buckets, row.buckets)) << row.static_name;
    // Ties the optional columns to the shape in both directions: bounds exactly for histograms,
    // and no labels exactly for the plain gauge.
    EXPECT_EQ(row.buckets.empty(), expected != MetricKind::Histogram) << row.static_name;
    EXPECT_EQ(row.labels.empty(), row.shape == MetricShape::Gauge) << row.static_name;
  }
  // The sets drop repeats, so equal sizes mean that no metric name or static name occurs twice.
  EXPECT_EQ(names.size(), rows.size());
  EXPECT_EQ(static_names.size(), rows.size());
  EXPECT_EQ(rows.front().static_name, "REQUESTS_TOTAL");
  EXPECT_EQ(rows.back().static_name, "BUILD_INFO");
}

}  // namespace
}  // namespace plovrek::metrics::collectors
