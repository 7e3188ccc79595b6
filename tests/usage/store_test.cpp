/*
 * Checks the in-memory usage store and the conversions it rests on: dollars to micros, times to
 * day numbers, and times to quota period starts. A record adds to a user's lifetime totals,
 * current period and current day, and flags the user as changed; snapshot_dirty hands out the
 * flagged users and clears their flags, while snapshot_all returns everyone and clears nothing.
 * Tests of roll-over pass explicit times to record_at so that the result does not depend on the
 * clock. The last test runs writers against a flushing thread to show that no record slips between
 * two snapshots.
 */
#include "usage/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/usage/request_cost.hpp"

namespace plovrek::usage {
namespace {

using namespace std::chrono;

// Records made by these tests lie after the store's creation time (a user's first day is the day
// it was created), so they use dates in 2100.
Instant at(int y, unsigned m, unsigned d, int hh = 12, int mm = 0, int ss = 0, int ms = 0) {
  // Times are in UTC, and noon is the default hour, so a call with just a date stays clear of
  // midnight.
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
         milliseconds(ms);
}

// Midnight UTC of the given date in Unix seconds, the form in which period starts are kept.
std::int64_t unix_seconds(int y, unsigned m, unsigned d) {
  return duration_cast<seconds>(at(y, m, d, 0).time_since_epoch()).count();
}

using testing::dollars;

TEST(ToMicros, RoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    double dollars;
    std::int64_t micros;
  };
  // 0.0000025 dollars are 2.5 micros and round to 3, or to -3 when negative. 1e13 dollars would be
  // 1e19 micros, beyond the 64-bit limit of about 9.2e18, so the result stops at the limit; NaN
  // becomes 0.
  const Case cases[] = {
      {0.0000025, 3},
      {-0.0000025, -3},
      {std::nan(""), 0},
      {1e13, std::numeric_limits<std::int64_t>::max()},
      {-1e13, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
      {0.5, 500000},
      {0.0003, 300},
  };
  for (const Case& c : cases) EXPECT_EQ(to_micros(c.dollars), c.micros) << c.dollars;
}

TEST(DayNumber, CountsFromYearOne) {
  // The first day of year 1 has number 1, which puts 1970-01-01 at 719163. The time of day is
  // dropped, so the last second of that day gives the same number.
  EXPECT_EQ(day_number(at(1970, 1, 1, 0)), 719163);
  EXPECT_EQ(day_number(at(1970, 1, 1, 23, 59, 59)), 719163);
  EXPECT_EQ(day_number(sys_days(year(1) / January / 1)), 1);
  EXPECT_EQ(day_number(at(2024, 3, 1)), 738946);  // date(2024,3,1).toordinal()
}

TEST(PeriodStart, FollowsTheCalendar) {
  struct Case {
    QuotaPeriod period;
    Instant t;
    std::int64_t start;
  };
  // A time exactly on a boundary belongs to the period it opens, as with midnight on 1 February.
  // Total has one fixed start, 0, whatever the time.
  const Case cases[] = {
      {QuotaPeriod::Daily, at(2024, 5, 17, 23, 59, 59), unix_seconds(2024, 5, 17)},
      // 2024-06-02 is a Sunday: its week began on Monday 2024-05-27; the next Monday starts anew.
      {QuotaPeriod::Weekly, at(2024, 6, 2, 23), unix_seconds(2024, 5, 27)},
      {QuotaPeriod::Weekly, at(2024, 6, 3, 0), unix_seconds(2024, 6, 3)},
      {QuotaPeriod::Weekly, at(2024, 5, 27, 0), unix_seconds(2024, 5, 27)},
      {QuotaPeriod::Monthly, at(2024, 1, 31, 23), unix_seconds(2024, 1, 1)},
      {QuotaPeriod::Monthly, at(2024, 2, 1, 0), unix_seconds(2024, 2, 1)},
      {QuotaPeriod::Total, at(2024, 2, 1), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(period_start_ts(c.period, c.t), c.start)
        << static_cast<int>(c.period) << " " << c.start;
  }
}

TEST(RecordAt, DayRollOverKeepsThePreviousDay) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  // The order is prompt, cached prompt, completion, cached completion: here 10 tokens in and 5
  // out, none cached.
  const TokenUsage usage{10, 0, 5, 0};
  store.record_at("u", "m", usage, 0, 0, dollars(0.001), "", at(2100, 5, 17, 23, 59, 59));
  store.record_at("u", "m", usage, 0, 0, dollars(0.001), "", at(2100, 5, 18, 0, 0, 1));
  UserSnapshot snap = store.snapshot_all().at(0);
  // The counters follow the day as requests, cost, savings, input and output; 0.001 dollars are
  // 1000 micros.
  EXPECT_EQ(snap.previous_day, (DailyCounters{day_number(at(2100, 5, 17)), 1, 1000, 0, 10, 5}));
  EXPECT_EQ(snap.today, (DailyCounters{day_number(at(2100, 5, 18)), 1, 1000, 0, 10, 5}));

  // Another record on the same day adds to today and must leave the previous day as it was.
  store.record_at("u", "m", usage, 0, 0, dollars(0.001), "", at(2100, 5, 18, 8));
  snap = store.snapshot_all().at(0);
  EXPECT_EQ(snap.previous_day.day, day_number(at(2100, 5, 17)));
  EXPECT_EQ(snap.previous_day.requests, 1u);
  EXPECT_EQ(snap.today.requests, 2u);
}

TEST(RecordAt, LateRecordAcrossMidnightRollsOnce) {
  UsageStore store(QuotaPeriod::Daily, AnonymousQuotaPolicy::Exempt);
  store.record_at("u", "m", {}, 0, 0, {}, "", at(2100, 5, 16, 9));
  store.record_at("u", "m", {}, 0, 0, {}, "", at(2100, 5, 18, 0, 0, 0, 1));
  // This record is stamped just before midnight but arrives after one from the 18th. The day never
  // rolls back: the record counts toward the 18th, so today has 2 requests and the previous day
  // remains the 16th. The daily quota period follows the same rule.
  store.record_at("u", "m", {}, 0, 0, {}, "", at(2100, 5, 17, 23, 59, 59, 999));
  const UserSnapshot snap = store.snapshot_all().at(0);
  EXPECT_EQ(snap.previous_day.day, day_number(at(2100, 5, 16)));
  EXPECT_EQ(snap.previous_day.requests, 1u);
  EXPECT_EQ(snap.today.day, day_number(at(2100, 5, 18)));
  EXPECT_EQ(snap.today.requests, 2u);
  EXPECT_EQ(snap.period_start, unix_seconds(2100, 5, 18));
  EXPECT_EQ(snap.period_requests, 2u);
}

TEST(RecordAt, MonthlyRollOverResetsPeriodNotTotals) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  store.record_at("u", "m", {100, 0, 50, 0}, 0, 0, dollars(1), "", at(2100, 1, 31, 22));
  store.record_at("u", "m", {1, 0, 2, 0}, 0, 0, dollars(2), "", at(2100, 2, 1, 0));
  const UserSnapshot snap = store.snapshot_all().at(0);
  EXPECT_EQ(snap.period_start, unix_seconds(2100, 2, 1));
  // Only the February record counts in the new period, with 1 + 2 = 3 tokens and 2 dollars, while
  // the lifetime totals keep both records.
  EXPECT_EQ(snap.period_requests, 1u);
  EXPECT_EQ(snap.period_tokens, 3u);
  EXPECT_EQ(snap.period_cost_micros, 2'000'000);
  EXPECT_EQ(snap.total_requests, 2u);
  EXPECT_EQ(snap.total_cost_micros, 3'000'000);
}

TEST(RecordAt, TotalPeriodNeverResets) {
  UsageStore store(QuotaPeriod::Total, AnonymousQuotaPolicy::Exempt);
  // Dates before the store's creation do no harm here, since the Total period starts at 0 for
  // every time and so never rolls over.
  store.record_at("u", "m", {}, 0, 0, {}, "", at(2020, 1, 1));
  store.record_at("u", "m", {}, 0, 0, {}, "", at(2024, 1, 1));
  const UserSnapshot snap = store.snapshot_all().at(0);
  EXPECT_EQ(snap.period_start, 0);
  EXPECT_EQ(snap.period_requests, 2u);
}

TEST(RecordAt, SplitsCachedTokensDecisionsAndLatency) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  // This date lies before the store was created, so the records count as late ones and all go into
  // the user's first day, which is why today holds the sums of all four.
  const Instant now = at(2024, 5, 17);
  store.record_at("u", "big", {200, 40, 50, 5}, 0.25, 1.5, dollars(0.0003), "code", now);
  store.record_at("u", "big", {10, 0, 0, 0}, 0, 0.0, dollars(0), "code", now);
  store.record_at("u", "small", {1, 0, 1, 0}, 0.5, 0.5, dollars(0), "", now);
  store.record_at("u", "small", {}, 0, 0, {}, "zero", now);

  const UserSnapshot snap = store.snapshot_all().at(0);
  EXPECT_EQ(snap.total_requests, 4u);
  // 200 + 50, 10 and 1 + 1 make 262; adding the 45 cached tokens again would give 307.
  EXPECT_EQ(snap.period_tokens, 262u);  // cached counts are parts of the plain ones
  EXPECT_EQ(snap.total_savings_micros, 750000);
  EXPECT_EQ(snap.today.input_tokens, 211u);
  EXPECT_EQ(snap.today.output_tokens, 51u);

  auto model = [&](const std::string& name) {
    auto it = std::find_if(snap.models.begin(), snap.models.end(),
                           [&](const ModelSnapshot& m) { return m.model == name; });
    EXPECT_NE(it, snap.models.end()) << name;
    return *it;
  };
  // The cost is 0.0003 dollars, or 300 micros. A latency of 0.0 still counts as a sample, hence
  // 1.5 seconds over 2 samples.
  EXPECT_EQ(model("big"), (ModelSnapshot{"big", 210, 50, 40, 5, 300, 1.5, 2}));
  EXPECT_EQ(model("small"), (ModelSnapshot{"small", 1, 1, 0, 0, 0, 0.5, 2}));

  // Takes the list by value and sorts the copy, so the comparisons do not depend on the order in
  // which the store lists its decisions.
  auto sorted = [](auto list) {
    std::sort(list.begin(), list.end());
    return list;
  };
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  using Amounts = std::vector<std::pair<std::string, std::int64_t>>;
  // The empty decision touched neither map; savings 0 still counted a match.
  EXPECT_EQ(sorted(snap.route_matches), (Counts{{"code", 2}, {"zero", 1}}));
  // The 0.5 dollars saved without a decision appear only in the user's total: 750000 there, but
  // 250000 under "code".
  EXPECT_EQ(sorted(snap.route_savings), (Amounts{{"code", 250000}, {"zero", 0}}));
}

TEST(RecordError, CountsPerTypeAndFlags) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  store.record_error("u", "validation_error");
  store.record_error("u", "validation_error");
  store.record_error("u", "model_error");
  std::vector<UserSnapshot> dirty = store.snapshot_dirty();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0].total_errors, 3u);
  // Errors are counted apart from requests, so a user with nothing but errors still has 0
  // requests, yet is flagged.
  EXPECT_EQ(dirty[0].total_requests, 0u);
  std::sort(dirty[0].errors.begin(), dirty[0].errors.end());
  EXPECT_EQ(dirty[0].errors, (std::vector<std::pair<std::string, std::uint64_t>>{
                                 {"model_error", 1}, {"validation_error", 2}}));
}

TEST(SnapshotDirty, ClearsFlagsAndMarkDirtyRestoresThem) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  store.user("quiet");  // a created user is not flagged
  store.record("a", "m", {}, 0, 0, {}, "");
  store.record("b", "m", {}, 0, 0, {}, "");
  EXPECT_EQ(store.snapshot_dirty().size(), 2u);
  EXPECT_TRUE(store.snapshot_dirty().empty());

  const std::vector<std::string> failed = {"a", "ghost"};
  // A caller whose write failed can put the flags back this way, so that the next snapshot_dirty
  // returns those users again.
  store.mark_dirty(failed);
  const std::vector<UserSnapshot> again = store.snapshot_dirty();
  ASSERT_EQ(again.size(), 1u);  // an id the store does not know is dropped
  EXPECT_EQ(again[0].user_id, "a");
  // "quiet", "a" and "b" exist; marking "ghost" did not create it.
  EXPECT_EQ(store.snapshot_all().size(), 3u);
}

TEST(SeedUser, ReplacesTheAccumulatorAndFlagsNothing) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  store.record("u", "old-model", {5, 0, 5, 0}, 0, 0, dollars(1), "old");
  (void)store.snapshot_dirty();

  UserSnapshot seed;
  seed.user_id = "u";
  // Mostly distinct numbers make a value that lands in the wrong field show up in the comparisons
  // below.
  seed.models = {{"m", 1, 2, 3, 4, 5, 6.5, 7}};
  seed.route_matches = {{"d", 8}};
  seed.route_savings = {{"d", 9}};
  seed.errors = {{"model_error", 10}};
  seed.total_requests = 11;
  seed.total_errors = 10;
  seed.total_cost_micros = 12;
  seed.total_savings_micros = 13;
  seed.period_requests = 14;
  seed.period_cost_micros = 15;
  seed.period_tokens = 16;
  seed.period_start = 17;
  seed.today = {739000, 1, 2, 3, 4, 5};
  seed.previous_day = {738999, 9, 9, 9, 9, 9};  // not restored
  store.seed_user(seed);

  EXPECT_TRUE(store.snapshot_dirty().empty());
  const std::vector<UserSnapshot> all = store.snapshot_all();
  // Seeding replaced the existing user: there is still one, and "old-model" is gone from its
  // models.
  ASSERT_EQ(all.size(), 1u);
  const UserSnapshot& got = all[0];
  EXPECT_EQ(got.models, seed.models);
  EXPECT_EQ(got.route_matches, seed.route_matches);
  EXPECT_EQ(got.route_savings, seed.route_savings);
  EXPECT_EQ(got.errors, seed.errors);
  EXPECT_EQ(got.total_requests, 11u);
  EXPECT_EQ(got.period_start, 17);
  EXPECT_EQ(got.today, seed.today);
  EXPECT_EQ(got.previous_day, DailyCounters{});
  const auto usage = store.quota_usage_at("u", at(1970, 1, 1, 0));
  ASSERT_TRUE(usage.has_value());
  EXPECT_FALSE(usage->requests_limit.has_value());
}

TEST(Concurrency, NoRecordIsLostBetweenSnapshots) {
  UsageStore store(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  constexpr int kThreads = 4;
  constexpr int kRecords = 2000;
  std::atomic<bool> done{false};
  // This total and the count below need no lock: the flusher alone touches them until it is
  // joined, and the main thread only afterwards.
  std::uint64_t latest_total = 0;
  std::size_t snapshots_seen = 0;
  std::thread flusher([&] {
    while (!done.load()) {
      for (const UserSnapshot& snap : store.snapshot_dirty()) {
        // Totals only grow, so a later snapshot with a smaller total would mean that records were
        // lost.
        EXPECT_GE(snap.total_requests, latest_total);
        latest_total = snap.total_requests;
        ++snapshots_seen;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < kRecords; ++i) {
        // All threads write to one user, which the first record creates, and split over two
        // models. Each record costs exactly one micro, so the final cost equals the number of
        // records, 4 * 2000 = 8000.
        store.record("new-user", (t % 2) ? "a" : "b", {1, 0, 1, 0}, 0, 0.001, dollars(0.000001),
                     "d");
      }
    });
  }
  // The writers finish before the flusher is told to stop, so no record can arrive after the last
  // drain below.
  for (auto& w : writers) w.join();
  done.store(true);
  flusher.join();
  // Picks up what was recorded after the flusher's last pass. If clearing a flag could swallow a
  // concurrent record, the user might be missing here and the total would stay below 8000.
  for (const UserSnapshot& snap : store.snapshot_dirty()) {
    latest_total = snap.total_requests;
    ++snapshots_seen;
  }
  EXPECT_GE(snapshots_seen, 1u);
  EXPECT_EQ(latest_total, std::uint64_t{kThreads} * kRecords);

  const std::vector<UserSnapshot> all = store.snapshot_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].total_requests, std::uint64_t{kThreads} * kRecords);
  EXPECT_EQ(all[0].total_cost_micros, std::int64_t{kThreads} * kRecords);
  std::uint64_t latencies = 0;
  for (const ModelSnapshot& m : all[0].models) latencies += m.latency_count;
  EXPECT_EQ(latencies, std::uint64_t{kThreads} * kRecords);
}

}  // namespace
}  // namespace plovrek::usage
