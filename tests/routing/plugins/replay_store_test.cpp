/*
 * Checks the parts that make up a stored replay: cutting bodies to a byte limit, turning records
 * into JSON and back, keeping a bounded queue of records, and formatting their timestamps. The
 * tests work on plain values without running a plugin.
 */
#include "routing/plugins/replay_store.hpp"

#include <gtest/gtest.h>

#include "utils/rfc3339.hpp"

namespace plovrek::routing::plugins {
namespace {

// The limit counts bytes and leaves out the mark, so a cut text may end up longer than the limit.
// A text of exactly the limit is unchanged, and if not even the first character fits, only the
// mark remains.
TEST(ReplaySnippet, CutsOnCharacterBoundary) {
  EXPECT_EQ(replay_snippet("abcd", 4), "abcd");
  EXPECT_EQ(replay_snippet("abcde", 4), "abcd... [truncated]");
  // "é" is two bytes straddling the limit of 2: it is left out entirely.
  EXPECT_EQ(replay_snippet("a\xC3\xA9z", 2), "a... [truncated]");
  EXPECT_EQ(replay_snippet("\xC3\xA9", 1), "... [truncated]");
}

TEST(ReplayRecordJson, RoundTripsWithNullsAndRequiresCoreFields) {
  ReplayRecord r{"replay-1-0",
                 "2026-01-01T00:00:00+00:00",
                 "default",
                 {},
                 "m",
                 "default",
                 {},
                 {},
                 true,
                 {},
                 {}};
  auto j = r.to_json();
  // All 11 fields are written even when unset. Absent values become null instead of being left
  // out.
  EXPECT_EQ(j.size(), 11u);
  EXPECT_TRUE(j["matched_rule_priority"].is_null());
  EXPECT_TRUE(j["response_snippet"].is_null());
  auto back = ReplayRecord::from_json(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->matched_rule_name, "default");
  EXPECT_TRUE(back->is_default_fallback);

  // The first round trip had these optional fields unset; this one shows that set values survive
  // too.
  r.matched_rule_priority = 10;
  r.algorithm_score = 0.5f;
  auto again = ReplayRecord::from_json(r.to_json());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->matched_rule_priority, 10u);
  EXPECT_EQ(again->algorithm_score, 0.5f);

  auto missing = j;
  // This field is required, so removing its key makes parsing fail rather than default to false.
  // JSON that is not an object is refused as well.
  missing.erase("is_default_fallback");
  EXPECT_FALSE(ReplayRecord::from_json(missing));
  EXPECT_FALSE(ReplayRecord::from_json(nlohmann::json::array()));
}

TEST(ReplayStoreQueue, KeepsNewestUpToCapacity) {
  ReplayStore store(0);  // below one acts as one
  EXPECT_EQ(store.max_records(), 1u);
  ReplayStore three(3);
  // Five records go into three places: 0 and 1 are dropped, and 2 to 4 remain with the oldest in
  // front.
  for (int i = 0; i < 5; ++i) {
    ReplayRecord r;
    r.id = std::to_string(i);
    three.add_record(r);
  }
  auto records = three.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.front().id, "2");
  EXPECT_EQ(records.back().id, "4");
  EXPECT_NE(next_replay_id(), next_replay_id());
}

TEST(Rfc3339, OffsetAndFractionDigits) {
  using namespace std::chrono;
  // The fraction takes as few groups of three digits as the value needs: none, .120, .000005 or
  // .000000007. The last case needs a system_clock that ticks in nanoseconds, since the cast cuts
  // off anything finer than its tick.
  sys_time<nanoseconds> base = sys_days{2026y / 12 / 15} + 5h + 50min;
  EXPECT_EQ(utils::format_rfc3339(time_point_cast<system_clock::duration>(base)),
            "2026-12-15T05:50:00+00:00");
  EXPECT_EQ(utils::format_rfc3339(time_point_cast<system_clock::duration>(base + 120ms)),
            "2026-12-15T05:50:00.120+00:00");
  EXPECT_EQ(utils::format_rfc3339(time_point_cast<system_clock::duration>(base + 5us)),
            "2026-12-15T05:50:00.000005+00:00");
  EXPECT_EQ(utils::format_rfc3339(time_point_cast<system_clock::duration>(base + 7ns)),
            "2026-12-15T05:50:00.000000007+00:00");
}

}  // namespace
}  // namespace plovrek::routing::plugins
