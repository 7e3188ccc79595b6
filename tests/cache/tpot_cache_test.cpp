/*
 * Feeds latencies and token counts into a cache that keeps a smoothed time per token for each
 * model, then reads the averages back. Updates and get_entry are awaited through block_on;
 * tpot_for_models and all_tpot are plain calls that return maps.
 */
#include "cache/tpot_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "utils/async/runtime.hpp"

namespace plovrek::cache {
namespace {

using utils::async::block_on;

TEST(TpotCacheTest, FirstSampleIsTakenWholeThenSmoothed) {
  TpotCache cache;
  block_on(cache.update_tpot("m", 2.0, 100));
  auto first = block_on(cache.get_entry("m"));
  ASSERT_TRUE(first.has_value());
  // The first sample has nothing to be smoothed with: 2.0 / 100 = 0.02.
  EXPECT_DOUBLE_EQ(first->average, 0.02);
  EXPECT_EQ(first->sample_count, 1u);

  block_on(cache.update_tpot("m", 1.0, 100));
  auto second = block_on(cache.get_entry("m"));
  // The new sample is 1.0 / 100 = 0.01 and weighs 0.3: 0.7 * 0.02 + 0.3 * 0.01 = 0.017.
  EXPECT_NEAR(second->average, 0.017, 1e-12);
  EXPECT_EQ(second->sample_count, 2u);
}

// The model's average, as the routing reads it.
std::optional<double> average_of(const TpotCache& cache, const std::string& model) {
  const auto averages = cache.tpot_for_models({model});
  if (auto found = averages.find(model); found != averages.end()) return found->second;
  return std::nullopt;
}

TEST(TpotCacheTest, IgnoredAndFoldedSamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  TpotCache cache;
  // Without tokens there is no time per token, so no entry is made.
  block_on(cache.update_tpot("zero-tokens", 5.0, 0));
  EXPECT_FALSE(average_of(cache, "zero-tokens").has_value());

  block_on(cache.update_tpot("m", 0.0, 10));
  EXPECT_EQ(average_of(cache, "m"), 0.0);

  // A non-finite latency must neither change an existing entry nor create one.
  for (double bad : {nan, inf, -inf}) {
    block_on(cache.update_tpot("m", bad, 10));
    block_on(cache.update_tpot("fresh", bad, 10));
  }
  EXPECT_EQ(block_on(cache.get_entry("m"))->sample_count, 1u);
  EXPECT_EQ(average_of(cache, "m"), 0.0);
  EXPECT_FALSE(average_of(cache, "fresh").has_value());

  block_on(cache.update_tpot("m", -1.0, 10));  // negative latencies are folded in as they come
  // The sample is -0.1, so 0.7 * 0 + 0.3 * -0.1 = -0.03.
  EXPECT_NEAR(*average_of(cache, "m"), -0.03, 1e-12);
}

TEST(TpotCacheTest, ReadsCopyExactNames) {
  TpotCache cache;
  EXPECT_TRUE(cache.all_tpot().empty());
  EXPECT_TRUE(cache.tpot_for_models({"a"}).empty());

  block_on(cache.update_tpot("a", 1.0, 10));
  // The repeated name gives one entry and the unknown one gives none.
  auto some = cache.tpot_for_models({"a", "b", "a"});
  ASSERT_EQ(some.size(), 1u);
  EXPECT_DOUBLE_EQ(some.at("a"), 0.1);

  block_on(cache.update_tpot("M", 1.0, 1));
  block_on(cache.update_tpot("m", 2.0, 1));
  auto all = cache.all_tpot();
  // The entries are "a", "M" and "m", as names differing in case stay apart.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_DOUBLE_EQ(all.at("M"), 1.0);
  EXPECT_DOUBLE_EQ(all.at("m"), 2.0);
}

}  // namespace
}  // namespace plovrek::cache
