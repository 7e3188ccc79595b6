/*
 * Checks how raw usage counters become the figures of a report: a user's lifetime snapshot, the
 * sums of a date range, and the quota state. Amounts go in as integer micros and come out as
 * dollars in doubles, so 2'500'000 must read 2.5. The tests that go through a store also require
 * gathering to be a plain read, which neither creates a user nor flags one as changed.
 */
#include "usage/report.hpp"

#include <gtest/gtest.h>

namespace plovrek::usage {
namespace {

using metrics::snapshot::MetricsSnapshot;
using metrics::snapshot::ModelTokens;
using metrics::snapshot::QuotaDimension;

TEST(GatherUserSnapshot, UnknownUserIsEmptyAndStaysUnknown) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  EXPECT_EQ(gather_user_snapshot(store, "ghost"), MetricsSnapshot{});
  EXPECT_FALSE(store.quota_usage("ghost").has_value());
}

TEST(GatherUserSnapshot, CopiesLifetimeFiguresWithoutFlagging) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  store.record("u", "small", {200, 0, 50, 0}, 0.5, 2.0, {"USD", 2.5, 0, 2.5}, "code");
  store.record_error("u", "model_error");
  (void)store.snapshot_dirty();
  // The snapshot_dirty call above cleared the flag set by the two records, so a flag found at the
  // end could only come from gathering.
  const MetricsSnapshot s = gather_user_snapshot(store, "u");
  EXPECT_EQ(s.total_cost, 2.5);
  EXPECT_EQ(s.total_savings, 0.5);
  EXPECT_EQ(s.total_requests, 1.0);
  EXPECT_EQ(s.errors, 1.0);
  EXPECT_EQ(s.model_tokens.at("small"), (ModelTokens{200, 50}));
  EXPECT_EQ(s.model_latencies.at("small"), 2.0);
  EXPECT_EQ(s.triggered_routes.at("code"), 1.0);
  EXPECT_EQ(s.errors_by_type.at("model_error"), 1.0);
  EXPECT_TRUE(store.snapshot_dirty().empty());
}

TEST(LifetimeSnapshot, MeanLatencyOnlyWithSamples) {
  UserSnapshot user;
  user.total_cost_micros = 2'500'000;
  // "timed" has 3.0 seconds over 4 samples, a mean of 0.75; "untimed" has no samples, so it gets
  // no latency entry instead of a division by zero.
  user.models = {{"timed", 1, 2, 0, 0, 1'000'000, 3.0, 4}, {"untimed", 5, 6, 0, 0, 0, 0.0, 0}};
  const MetricsSnapshot s = lifetime_snapshot(user);
  EXPECT_EQ(s.total_cost, 2.5);
  EXPECT_EQ(s.model_latencies.size(), 1u);
  EXPECT_EQ(s.model_latencies.at("timed"), 0.75);
  EXPECT_EQ(s.model_tokens.at("untimed"), (ModelTokens{5, 6}));
  EXPECT_EQ(s.model_costs.at("untimed"), 0.0);
  EXPECT_EQ(s.model_costs.at("timed"), 1.0);
  EXPECT_TRUE(s.model_selections.empty());
}

TEST(RangeSnapshot, AllModelsUnderOneKey) {
  // With no tokens in either direction the "all" key is left out; output tokens alone are enough
  // to create it.
  EXPECT_TRUE(range_snapshot({3, 1'500'000, 0, 0, 0}).model_tokens.empty());
  const MetricsSnapshot s = range_snapshot({3, 1'500'000, 250'000, 0, 10});
  EXPECT_EQ(s.total_cost, 1.5);
  EXPECT_EQ(s.total_savings, 0.25);
  EXPECT_EQ(s.total_requests, 3.0);
  EXPECT_EQ(s.errors, 0.0);
  ASSERT_EQ(s.model_tokens.size(), 1u);
  EXPECT_EQ(s.model_tokens.at("all"), (ModelTokens{0, 10}));
  EXPECT_TRUE(s.model_costs.empty());
}

TEST(QuotaReport, DimensionsFromLimitsAndUse) {
  const auto report =
      quota_report(QuotaPeriod::Total, QuotaUsage{5'000'000, std::nullopt, 100, 130, 1'250'000, 7});
  EXPECT_EQ(report.period, "total");
  EXPECT_EQ(report.cost, (QuotaDimension{5.0, 1.25, 3.75}));
  // 130 requests against a limit of 100 leave 0 remaining, not -30.
  EXPECT_EQ(report.requests, (QuotaDimension{100.0, 130.0, 0.0}));
  EXPECT_EQ(report.tokens, (QuotaDimension{std::nullopt, 7.0, std::nullopt}));
  EXPECT_EQ(quota_report(QuotaPeriod::Daily, {}).period, "daily");
  EXPECT_EQ(quota_report(QuotaPeriod::Weekly, {}).period, "weekly");
  EXPECT_EQ(quota_report(QuotaPeriod::Monthly, {}).period, "monthly");
}

}  // namespace
}  // namespace plovrek::usage
