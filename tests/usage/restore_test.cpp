/*
 * Checks that usage saved in the database comes back after a restart, both in the store and in the
 * metric counters. Each round trip flushes user snapshots to a database in a temporary folder,
 * then calls restore with an empty store, which seeds the users and raises their counters. The
 * counters are reached through free functions rather than through a store, so the tests keep their
 * series apart by using distinct user ids.
 */
#include "usage/restore.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/collectors.hpp"
#include "tests/usage/temp_dir.hpp"

namespace plovrek::usage {
namespace {

namespace collectors = metrics::collectors;

// Reads one series of a counter family. A family that is unavailable and a label set that was
// never counted both give nullopt, which keeps a missing series distinct from one that stands at
// 0.
template <std::size_t N>
std::optional<double> value(const metrics::MetricOutcome<metrics::CounterVec>& family,
                            const std::array<std::string_view, N>& labels) {
  if (!family) return std::nullopt;
  return family->get(labels);
}

TEST(Restore, SeedsUsersAndTheirCountersWithoutFlaggingThem) {
  testing::TempDir dir;
  auto db = UsageDb::open(dir.file("usage.db"));
  ASSERT_TRUE(db.has_value());

  UserSnapshot s;
  s.user_id = "restore-alice";
  // Cached tokens are parts of the plain counts: "small" has 400 input tokens, 40 of them cached,
  // and 100 output tokens, 7 of them cached.
  s.models = {{"small", 400, 100, 40, 7, 600, 1.0, 2}, {"free", 3, 0, 0, 0, 0, 0.0, 1}};
  s.route_matches = {{"default", 2}, {"never", 0}};
  s.route_savings = {{"default", 250000}, {"never", 0}};
  s.errors = {{"validation_error", 1}};
  s.total_requests = 3;
  s.total_errors = 1;
  s.period_requests = 3;
  s.period_start = 0;
  // The day's tokens are the sums over both models: 400 + 3 = 403 in and 100 out.
  s.today = {day_number(std::chrono::system_clock::now()), 3, 600, 250000, 403, 100};
  ASSERT_TRUE(db->flush_snapshots(std::span(&s, 1), 1));

  UsageStore store(QuotaPeriod::Total, AnonymousQuotaPolicy::Exempt);
  auto restored = restore(*db, store);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*restored, 1u);
  EXPECT_TRUE(store.snapshot_dirty().empty());
  ASSERT_EQ(store.snapshot_all().size(), 1u);
  EXPECT_EQ(store.snapshot_all()[0].total_requests, 3u);
  // The Total period starts at 0, which equals the saved period_start, so the three saved requests
  // still count against the quota.
  EXPECT_EQ(store.quota_usage("restore-alice")->requests, 3u);

  const std::string_view id = "restore-alice";
  using L2 = std::array<std::string_view, 2>;
  using L3 = std::array<std::string_view, 3>;
  using L4 = std::array<std::string_view, 4>;
  // All three saved requests come back under this single label set.
  EXPECT_EQ(value(collectors::REQUESTS_TOTAL(), L4{"POST", "200", "/v1/chat/completions", id}),
            3.0);
  EXPECT_EQ(value(collectors::ERRORS_TOTAL(), L2{"validation_error", id}), 1.0);
  // Cached tokens have their own series and are left out of prompt and completion.
  EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{"small", id, "prompt"}), 360.0);
  // 100 output tokens less 7 cached leave 93, just as 400 less 40 gave 360 for the prompt.
  EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{"small", id, "completion"}), 93.0);
  EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{"small", id, "cached_prompt"}), 40.0);
  EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{"small", id, "cached_completion"}), 7.0);
  EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{"free", id, "prompt"}), 3.0);
  EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{"free", id, "completion"}), 0.0);
  // 600 micros are 0.0006 dollars. A cost or saving of zero creates no series, unlike the zero
  // completion count of "free" above.
  EXPECT_EQ(value(collectors::REQUEST_COST_DOLLARS_TOTAL(), L3{"small", id, "USD"}), 0.0006);
  EXPECT_EQ(value(collectors::REQUEST_COST_DOLLARS_TOTAL(), L3{"free", id, "USD"}), std::nullopt);
  EXPECT_EQ(value(collectors::COST_SAVINGS_DOLLARS_TOTAL(), L3{"default", id, "USD"}), 0.25);
  EXPECT_EQ(value(collectors::COST_SAVINGS_DOLLARS_TOTAL(), L3{"never", id, "USD"}), std::nullopt);
  // Requests no rule matched are not decision matches.
  EXPECT_EQ(value(collectors::DECISION_MATCH_TOTAL(), L2{"default", id}), std::nullopt);
  EXPECT_EQ(value(collectors::DECISION_MATCH_TOTAL(), L2{"never", id}), std::nullopt);
}

// The same requests counted live (the chat route's accounting calls) under one user and recorded
// in the store, persisted and restored under another give the same token and decision series.
TEST(Restore, RestoredSeriesEqualLiveCounting) {
  struct Answered {
    std::string_view model;
    TokenUsage usage;
    std::string_view decision;
    bool rule_matched;
  };
  const std::array<Answered, 4> requests{{
      {"small", {100, 40, 20, 0}, "coding", true},
      {"small", {50, 0, 10, 4}, "default", false},
      {"large", {30, 30, 5, 0}, "coding", true},
      // A filter answer: recorded with no tokens, counted as a match but never as tokens.
      {"security-filter", {}, "coding", true},
  }};
  // Two user ids let the live and the restored series stand side by side in the same counter
  // families.
  const std::string_view live = "restart-live";
  const std::string_view restored = "restart-restored";

  testing::TempDir dir;
  auto db = UsageDb::open(dir.file("usage.db"));
  ASSERT_TRUE(db.has_value());
  UsageStore before(QuotaPeriod::Total, AnonymousQuotaPolicy::Exempt);
  for (const Answered& r : requests) {
    // The live counter is raised only when a rule matched, while the store below is given the
    // decision name in either case. Restoring therefore has to leave "default" out for the two
    // sides to agree.
    if (r.rule_matched) collectors::increment_decision_match(r.decision, live);
    if (r.model != "security-filter") {
      collectors::increment_tokens_total(r.model, live, r.usage.prompt_tokens,
                                         r.usage.completion_tokens, r.usage.cached_prompt_tokens,
                                         r.usage.cached_completion_tokens);
    }
    before.record(restored, r.model, r.usage, 0.0, 0.1, RequestCost{}, r.decision);
  }
  const auto snapshots = before.snapshot_all();
  ASSERT_TRUE(db->flush_snapshots(snapshots, 1));

  // A second, empty store plays the part of the process after a restart.
  UsageStore after(QuotaPeriod::Total, AnonymousQuotaPolicy::Exempt);
  ASSERT_EQ(restore(*db, after).value(), 1u);

  using L2 = std::array<std::string_view, 2>;
  using L3 = std::array<std::string_view, 3>;
  for (std::string_view model : {"small", "large", "security-filter"}) {
    for (std::string_view type : {"prompt", "completion", "cached_prompt", "cached_completion"}) {
      SCOPED_TRACE(std::string(model) + " " + std::string(type));
      // For "security-filter" both sides must be nullopt: no tokens were counted live, so
      // restoring must not create series at 0.
      EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{model, restored, type}),
                value(collectors::TOKENS_TOTAL(), L3{model, live, type}));
    }
  }
  // The uncached prompt tokens of "small" are (100 - 40) + (50 - 0) = 110. The fixed number guards
  // against both sides being wrong in the same way.
  EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{"small", restored, "prompt"}), 110.0);
  for (std::string_view decision : {"coding", "default"}) {
    SCOPED_TRACE(decision);
    EXPECT_EQ(value(collectors::DECISION_MATCH_TOTAL(), L2{decision, restored}),
              value(collectors::DECISION_MATCH_TOTAL(), L2{decision, live}));
  }
  // Two model answers and the filter answer make three matches.
  EXPECT_EQ(value(collectors::DECISION_MATCH_TOTAL(), L2{"coding", restored}), 3.0);
}

TEST(Restore, EmptyDatabaseRestoresNobody) {
  testing::TempDir dir;
  auto db = UsageDb::open(dir.file("usage.db"));
  ASSERT_TRUE(db.has_value());
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  // An empty database is a success with a count of 0, not an error.
  EXPECT_EQ(restore(*db, store).value(), 0u);
  EXPECT_TRUE(store.snapshot_all().empty());
}

}  // namespace
}  // namespace plovrek::usage
