/*
 * Covers per-user limits from their configuration to the decision whether a user is over quota.
 * Entries come from a tokens file or a test reader, apply_quotas puts them in the store, and the
 * store compares them with the counters of the current period. The check does not count anything
 * itself: a request is counted when it is recorded. Tests about periods pass explicit instants in
 * March 2100, which keeps them independent of the date on which they run.
 */
#include "usage/quota.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/usage/request_cost.hpp"
#include "tests/usage/temp_dir.hpp"
#include "usage/store.hpp"

namespace plovrek::usage {
namespace {

using namespace std::chrono;

// After the store's creation day, so records and checks run in the future's calendar.
Instant at(unsigned d, int hh = 12) { return sys_days(year(2100) / March / day(d)) + hours(hh); }

using testing::dollars;

TEST(ApplyQuotas, SetsLimitsOfEntriesWithAFigure) {
  UsageStore store(QuotaPeriod::Daily, AnonymousQuotaPolicy::Exempt);
  plovrek::testing::LogCapture logs;
  // The figures after the id are cost in dollars, tokens and requests, and an absent one means no
  // limit of that kind.
  const std::vector<QuotaEntry> entries = {
      {"alice", std::nullopt, std::nullopt, 3},
      {"bob", std::nullopt, 600, std::nullopt},
      {"carol", 0.001, std::nullopt, std::nullopt},
      {"eve", std::nullopt, std::nullopt, std::nullopt},  // an empty quota creates no user
  };
  // Counts the entries that set a limit, so Eve is left out and the log line below reports 3 as
  // well.
  EXPECT_EQ(apply_quotas(store, entries), 3u);
  EXPECT_EQ(store.quota_usage("alice")->requests_limit, 3u);
  EXPECT_FALSE(store.quota_usage("alice")->tokens_limit.has_value());
  EXPECT_FALSE(store.quota_usage("alice")->cost_limit_micros.has_value());
  EXPECT_EQ(store.quota_usage("bob")->tokens_limit, 600u);
  // 0.001 dollars are stored as 1000 micros. Limits and usage are kept in whole micros, which
  // makes comparing them exact.
  EXPECT_EQ(store.quota_usage("carol")->cost_limit_micros, 1000);
  EXPECT_FALSE(store.quota_usage("eve").has_value());
  EXPECT_TRUE(store.snapshot_dirty().empty());  // users made by quotas are not flagged

  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "loaded per-user quotas");
  EXPECT_EQ(events[0].target, "plovrek::usage::quota");
  EXPECT_EQ(events[0].fields, (utils::log::Fields{{"users", "3"}}));
}

TEST(ApplyQuotas, NothingAppliedLogsNothing) {
  UsageStore store(QuotaPeriod::Daily, AnonymousQuotaPolicy::Exempt);
  plovrek::testing::LogCapture logs;
  const std::vector<QuotaEntry> entries = {{"dan", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(apply_quotas(store, entries), 0u);
  EXPECT_TRUE(logs.events().empty());
}

TEST(LoadQuotas, ReadsTheNamedFileOnly) {
  UsageStore store(QuotaPeriod::Daily, AnonymousQuotaPolicy::Exempt);
  plovrek::testing::LogCapture logs;
  int reads = 0;
  // Stands in for the file parser and counts its calls, so the test can tell a skipped read from
  // one that found nothing.
  QuotaFileReader reader =
      [&](const std::string& path) -> std::expected<std::vector<QuotaEntry>, std::string> {
    ++reads;
    if (path == "missing.yaml") {
      return std::unexpected(std::string("Failed to read tokens file `missing.yaml`: gone"));
    }
    return std::vector<QuotaEntry>{{"alice", std::nullopt, std::nullopt, 3}};
  };

  // Without a path the reader is not called at all, and no warning appears because no file was
  // expected.
  load_quotas(std::nullopt, reader, store);
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(logs.events().empty());

  // A failed read is logged and the program goes on without limits. The function returns nothing,
  // so the warning is the caller's only sign of it.
  load_quotas(std::string("missing.yaml"), reader, store);
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, utils::log::Level::Warn);
  EXPECT_EQ(events[0].message, "failed to load tokens file for quotas; users are unlimited");
  EXPECT_EQ(events[0].fields,
            (utils::log::Fields{{"error", "Failed to read tokens file `missing.yaml`: gone"}}));
  EXPECT_FALSE(store.quota_usage("alice").has_value());

  load_quotas(std::string("tokens.yaml"), reader, store);
  EXPECT_EQ(store.quota_usage("alice")->requests_limit, 3u);
  EXPECT_TRUE(logs.contains("loaded per-user quotas"));
}

TEST(LoadQuotas, FromTheConfiguredTokensFile) {
  testing::TempDir dir;
  const std::string path = dir.file("tokens.yaml");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The secrets name environment variables and no values are supplied, since only ids and quotas
    // matter here. Dan has no quota and Eve an empty one, and both must end up without limits.
    std::fputs(
        "tokens:\n"
        "  - id: alice\n    secret: {env: PLOVREK_TEST_UNSET_A}\n"
        "    quota: {max_requests: 3}\n"
        "  - id: bob\n    secret: {env: PLOVREK_TEST_UNSET_B}\n"
        "    quota: {max_tokens: 600}\n"
        "  - id: carol\n    secret: {env: PLOVREK_TEST_UNSET_C}\n"
        "    quota: {max_cost: 0.001}\n"
        "  - id: dan\n    secret: {env: PLOVREK_TEST_UNSET_D}\n"
        "  - id: eve\n    secret: {env: PLOVREK_TEST_UNSET_E}\n    quota: {}\n",
        f);
    // Closing writes out the buffered text, so it has to happen before the file is loaded.
    std::fclose(f);
  }
  config::schema::Config config;
  config.auth = config::schema::AuthConfig{};
  config.auth->enabled = false;  // limits apply anyway
  config.auth->tokens_file = path;
  UsageStore store(QuotaPeriod::Daily, AnonymousQuotaPolicy::Exempt);
  plovrek::testing::LogCapture logs;
  load_quotas(config, store);
  EXPECT_EQ(store.quota_usage("alice")->requests_limit, 3u);
  EXPECT_EQ(store.quota_usage("bob")->tokens_limit, 600u);
  EXPECT_EQ(store.quota_usage("carol")->cost_limit_micros, 1000);
  EXPECT_FALSE(store.quota_usage("dan").has_value());
  EXPECT_FALSE(store.quota_usage("eve").has_value());
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].fields, (utils::log::Fields{{"users", "3"}}));

  config.auth->tokens_file = dir.file("missing.yaml");
  // A new store, because the first one already holds limits and could not show that nothing was
  // applied.
  UsageStore other(QuotaPeriod::Daily, AnonymousQuotaPolicy::Exempt);
  logs.clear();
  load_quotas(config, other);
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].message, "failed to load tokens file for quotas; users are unlimited");
  EXPECT_TRUE(other.snapshot_all().empty());

  // Without an auth section there is no tokens file to look for, so not even the warning is
  // logged.
  config.auth.reset();
  logs.clear();
  load_quotas(config, other);
  EXPECT_TRUE(logs.events().empty());
}

TEST(OverQuota, RequestLimitAdmitsExactlyNPerPeriod) {
  UsageStore store(QuotaPeriod::Daily, AnonymousQuotaPolicy::Exempt);
  const std::vector<QuotaEntry> entries = {{"alice", std::nullopt, std::nullopt, 3}};
  apply_quotas(store, entries);
  int answered = 0;
  // Each round checks first and records only if admitted. The counts before the checks are 0, 1,
  // 2, 3, 3, so the first three pass and the last two are refused.
  for (int i = 0; i < 5; ++i) {
    if (store.over_quota_at("alice", at(1))) continue;
    store.record_at("alice", "m", {}, 0, 0, {}, "", at(1));
    ++answered;
  }
  EXPECT_EQ(answered, 3);
  // The next UTC day starts afresh before any record resets the counters.
  EXPECT_FALSE(store.over_quota_at("alice", at(2, 0)));
  const auto next_day = store.quota_usage_at("alice", at(2, 0));
  ASSERT_TRUE(next_day.has_value());
  // Reading at midnight of the next day gives zero counters although no record has reset them. The
  // limit of 3 remains.
  EXPECT_EQ(*next_day, (QuotaUsage{std::nullopt, std::nullopt, 3, 0, 0, 0}));
}

TEST(OverQuota, LimitsCompareGreaterOrEqual) {
  struct Case {
    const char* name;
    QuotaEntry entry;
    TokenUsage usage;
    double cost;
    bool over_after_one;
  };
  // A user is over as soon as usage reaches the limit, not when it passes it. 200 + 50 tokens meet
  // a limit of 250 but stay under 251, and 0.499999 dollars is one micro short of 0.5.
  const Case cases[] = {
      {"cost at exactly the limit", {"u", 0.5, {}, {}}, {}, 0.5, true},
      {"cost just under", {"u", 0.5, {}, {}}, {}, 0.499999, false},
      {"tokens at the limit", {"u", {}, 250, {}}, {200, 0, 50, 0}, 0, true},
      {"tokens under", {"u", {}, 251, {}}, {200, 0, 50, 0}, 0, false},
  };
  for (const Case& c : cases) {
    UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
    apply_quotas(store, std::span(&c.entry, 1));
    // Nothing is recorded yet, so a limit above zero does not refuse the first request.
    EXPECT_FALSE(store.over_quota_at("u", at(1))) << c.name;
    store.record_at("u", "m", c.usage, 0, 0, dollars(c.cost), "", at(1));
    EXPECT_EQ(store.over_quota_at("u", at(1)), c.over_after_one) << c.name;
  }
}

TEST(OverQuota, ZeroLimitRefusesEveryRequest) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  const std::vector<QuotaEntry> entries = {{"zero", std::nullopt, std::nullopt, 0}};
  apply_quotas(store, entries);
  // Follows from the same comparison: zero requests used already reach a limit of zero.
  EXPECT_TRUE(store.over_quota("zero"));
}

// The check must not add users, or arbitrary ids would fill the store. The Reject policy is set to
// show that it does not extend to other unknown names.
TEST(OverQuota, UnknownUserIsNeverOverAndNotCreated) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Reject);
  EXPECT_FALSE(store.over_quota("nobody"));
  EXPECT_FALSE(store.quota_usage("nobody").has_value());
  EXPECT_TRUE(store.snapshot_all().empty());
}

TEST(OverQuota, AnonymousFollowsThePolicyAlone) {
  const std::vector<QuotaEntry> entries = {{"anonymous", std::nullopt, std::nullopt, 0}};
  UsageStore exempt(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  apply_quotas(exempt, entries);
  EXPECT_FALSE(exempt.over_quota("anonymous"));
  // The limits are still stored and reported; only the check ignores them.
  EXPECT_EQ(exempt.quota_usage("anonymous")->requests_limit, 0u);

  UsageStore reject(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Reject);
  // No limit has been set in this store, so the refusal comes from the policy alone.
  EXPECT_TRUE(reject.over_quota("anonymous"));
  // The name is compared exactly. With a capital letter it is just another unknown user.
  EXPECT_FALSE(reject.over_quota("Anonymous"));
}

TEST(QuotaUsage, StalePeriodReadsZeroWithLimitsIntact) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  const std::vector<QuotaEntry> entries = {{"u", 2.0, 1000, 10}};
  apply_quotas(store, entries);
  store.record_at("u", "m", {100, 0, 20, 0}, 0, 0, dollars(1.5), "", at(1));
  // March 31 is in the same monthly period as the record of March 1, so one request, 1.5 dollars
  // as 1,500,000 micros and 100 + 20 tokens are still counted.
  EXPECT_EQ(store.quota_usage_at("u", at(31)),
            (QuotaUsage{2'000'000, 1000, 10, 1, 1'500'000, 120}));
  // Midnight UTC on the first, the earliest instant of the new period.
  const Instant april = sys_days(year(2100) / April / day(1));
  EXPECT_EQ(store.quota_usage_at("u", april), (QuotaUsage{2'000'000, 1000, 10, 0, 0, 0}));
}

}  // namespace
}  // namespace plovrek::usage
