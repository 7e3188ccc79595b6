#include "usage/restore.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "metrics/collectors.hpp"
#include "tests/usage/temp_dir.hpp"

namespace plovrek::usage {
namespace {

namespace collectors = metrics::collectors;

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
  s.models = {{"small", 400, 100, 40, 7, 600, 1.0, 2}, {"free", 3, 0, 0, 0, 0, 0.0, 1}};
  s.route_matches = {{"default", 2}, {"never", 0}};
  s.route_savings = {{"default", 250000}, {"never", 0}};
  s.errors = {{"validation_error", 1}};
  s.total_requests = 3;
  s.total_errors = 1;
  s.period_requests = 3;
  s.period_start = 0;
  s.today = {day_number(std::chrono::system_clock::now()), 3, 600, 250000, 403, 100};
  ASSERT_TRUE(db->flush_snapshots(std::span(&s, 1), 1));

  UsageStore store(QuotaPeriod::Total, AnonymousQuotaPolicy::Exempt);
  auto restored = restore(*db, store);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*restored, 1u);
  EXPECT_TRUE(store.snapshot_dirty().empty());
  ASSERT_EQ(store.snapshot_all().size(), 1u);
  EXPECT_EQ(store.snapshot_all()[0].total_requests, 3u);
  EXPECT_EQ(store.quota_usage("restore-alice")->requests, 3u);

  const std::string_view id = "restore-alice";
  using L2 = std::array<std::string_view, 2>;
  using L3 = std::array<std::string_view, 3>;
  using L4 = std::array<std::string_view, 4>;
  EXPECT_EQ(value(collectors::REQUESTS_TOTAL(), L4{"POST", "200", "/v1/chat/completions", id}),
            3.0);
  EXPECT_EQ(value(collectors::ERRORS_TOTAL(), L2{"validation_error", id}), 1.0);
  EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{"small", id, "prompt"}), 400.0);
  EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{"small", id, "completion"}), 100.0);
  EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{"free", id, "prompt"}), 3.0);
  // Zero figures create no series; cached tokens are not re-seeded.
  EXPECT_EQ(value(collectors::TOKENS_TOTAL(), L3{"free", id, "completion"}), std::nullopt);
  EXPECT_EQ(value(collectors::REQUEST_COST_DOLLARS_TOTAL(), L3{"small", id, "USD"}), 0.0006);
  EXPECT_EQ(value(collectors::REQUEST_COST_DOLLARS_TOTAL(), L3{"free", id, "USD"}), std::nullopt);
  EXPECT_EQ(value(collectors::COST_SAVINGS_DOLLARS_TOTAL(), L3{"default", id, "USD"}), 0.25);
  EXPECT_EQ(value(collectors::COST_SAVINGS_DOLLARS_TOTAL(), L3{"never", id, "USD"}), std::nullopt);
  EXPECT_EQ(value(collectors::DECISION_MATCH_TOTAL(), L2{"default", id}), 2.0);
  EXPECT_EQ(value(collectors::DECISION_MATCH_TOTAL(), L2{"never", id}), std::nullopt);
}

TEST(Restore, EmptyDatabaseRestoresNobody) {
  testing::TempDir dir;
  auto db = UsageDb::open(dir.file("usage.db"));
  ASSERT_TRUE(db.has_value());
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  EXPECT_EQ(restore(*db, store).value(), 0u);
  EXPECT_TRUE(store.snapshot_all().empty());
}

}  // namespace
}  // namespace plovrek::usage
