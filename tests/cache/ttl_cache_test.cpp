/*
 * Exercises a cache whose entries expire after a fixed time, are bounded by count and by bytes,
 * and can be filled by a loader that concurrent callers share. Expiry tests move a fake clock by
 * hand, so they do not wait. Loader tests spawn coroutines on an io_context run by one thread,
 * which is why their counters and result lists need no lock; the short sleeps inside the loaders
 * keep a load open while other callers arrive.
 */
#include "cache/ttl_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace plovrek::cache {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Cache = TtlCache<std::string, std::string>;
using Loaded = std::expected<std::string, std::string>;

// The function returned by clock() holds a pointer to this object, so the FakeClock must outlive
// the cache and stay where it is. Changing now is seen at the cache's next reading of the clock.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  MonotonicClock clock() {
    return [this] { return now; };
  }
};

// Suspends the calling coroutine on its own executor instead of blocking the thread, so others on
// the same io_context can run meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(TtlCache, EntriesLiveForTheirTimeToLiveFromInsertion) {
  FakeClock time;
  Cache cache(10s, 100, time.clock());
  cache.insert("a", "1");
  time.now += 5s;
  cache.insert("b", "2");
  // This brings "a" to one nanosecond before its 10 s. The next step reaches exactly 10 s, where
  // it is already gone, while "b", inserted 5 s later, still lives.
  time.now += 5s - 1ns;
  EXPECT_EQ(cache.get("a"), "1");
  EXPECT_EQ(cache.entry_count(), 2u);
  time.now += 1ns;
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.get("b"), "2");
  EXPECT_EQ(cache.entry_count(), 1u);
  // Reading does not extend the time to live; inserting again restarts it.
  cache.insert("b", "3");
  // At 9 s after the second insertion "b" is still there; the read does not buy it time, so one
  // more second ends it.
  time.now += 9s;
  EXPECT_EQ(cache.get("b"), "3");
  time.now += 1s;
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST(TtlCache, CapacityEvictsTheOldestInsertion) {
  Cache cache(1h, 2);
  cache.insert("a", "1");
  cache.insert("b", "2");
  cache.insert("a", "1'");  // replaces, no eviction
  EXPECT_EQ(cache.entry_count(), 2u);
  cache.insert("c", "3");
  // Replacing "a" made it the newer insertion, which leaves "b" as the oldest when "c" needs room.
  EXPECT_EQ(cache.get("b"), std::nullopt);
  EXPECT_EQ(cache.get("a"), "1'");
  EXPECT_EQ(cache.get("c"), "3");
  EXPECT_EQ(cache.entry_count(), 2u);

  // The largest number of seconds must still give an expiry that lies ahead; if it overflowed into
  // the past, "k" would be gone at once.
  Cache huge_ttl(ttl_from_seconds(std::numeric_limits<std::uint64_t>::max()), 1);
  huge_ttl.insert("k", "v");
  EXPECT_EQ(huge_ttl.get("k"), "v");
}

// Values weigh their length; keys are one byte.
ByteBounds<std::string> length_bounds(std::uint64_t budget, std::uint64_t max_value) {
  return {budget, max_value,
          [](const std::string& value) -> std::uint64_t { return value.size(); }};
}

TEST(TtlCache, ByteBudgetEvictsTheOldestInsertions) {
  FakeClock time;
  // An entry weighs its key and its value: "a" and "b" take 1 + 4 = 5 bytes each and fill the
  // budget of 10 exactly, which is allowed.
  Cache cache(10s, 100, length_bounds(10, 6), time.clock());
  cache.insert("a", "aaaa");
  cache.insert("b", "bbbb");
  EXPECT_EQ(cache.stored_bytes(), 10u);
  cache.insert("c", "cc");  // 3 more bytes: the oldest goes
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.get("b"), "bbbb");
  EXPECT_EQ(cache.stored_bytes(), 8u);

  // A value above the per-value limit is not stored and evicts nothing.
  cache.insert("d", "ddddddd");
  // The value has 7 bytes against a limit of 6 for one value.
  EXPECT_EQ(cache.get("d"), std::nullopt);
  EXPECT_EQ(cache.entry_count(), 2u);

  // Replacing an entry gives its bytes back; expiry does too.
  cache.insert("b", "b");
  // "b" now weighs 2 and "c" still 3.
  EXPECT_EQ(cache.stored_bytes(), 5u);
  time.now += 10s;
  EXPECT_EQ(cache.stored_bytes(), 0u);
  EXPECT_EQ(cache.entry_count(), 0u);
}

// A large cache is split into shards; together they keep its bounds, and the unlocked count
// still drops the entries that expired.
TEST(TtlCache, ALargeCacheKeepsItsBoundsAcrossShards) {
  FakeClock time;
  Cache cache(10s, 1000, length_bounds(100'000, 100), time.clock());
  // With a single shard the rest of the test would say nothing about keeping bounds across shards.
  ASSERT_GT(cache.shard_count(), 1u);
  for (int i = 0; i < 5000; ++i) cache.insert("key " + std::to_string(i), std::string(10, 'v'));
  // Here the count is the bound that bites: 1000 entries of 18 bytes stay far below 100,000 bytes.
  EXPECT_EQ(cache.entry_count(), 1000u);
  EXPECT_EQ(cache.stored_bytes(), 1000u * (10 + 8));  // "key 4000".."key 4999"
  EXPECT_EQ(cache.get("key 4999"), std::string(10, 'v'));
  // Now the byte budget bites first. An entry weighs 100 plus a key of 2 to 5 bytes, so about 950
  // of the heaviest fit, fewer than the 1000 allowed by count. The lower bound below checks that
  // splitting the budget leaves less than a tenth of it unused.
  for (int i = 0; i < 5000; ++i) cache.insert("k" + std::to_string(i), std::string(100, 'w'));
  EXPECT_LE(cache.stored_bytes(), 100'000u);
  EXPECT_GT(cache.stored_bytes(), 90'000u);
  time.now += 10s;
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.get("k4999"), std::nullopt);
}

TEST(TtlCache, AValueTooHeavyToStoreStillReachesEveryWaiter) {
  asio::io_context io;
  // Each value may weigh 4 bytes, and "heavy answer" has 12.
  Cache cache(1h, 100, length_bounds(1000, 4));
  int loads = 0;
  std::vector<Loaded> results;
  auto call = [&]() -> asio::awaitable<void> {
    const auto loader = [&]() -> asio::awaitable<Loaded> {
      ++loads;
      co_await sleep_for(20ms);
      co_return "heavy answer";
    };
    results.push_back(co_await cache.get_or_load("k", loader));
  };
  // The first call starts the loader; the other two arrive during its 20 ms sleep and wait for the
  // same result.
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, call, asio::detached);
  io.run();
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(results, std::vector<Loaded>(3, Loaded("heavy answer")));
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.stored_bytes(), 0u);
}

TEST(TtlCache, ConcurrentLoadsOfOneKeyRunOneLoader) {
  asio::io_context io;
  Cache cache(1h, 100);
  int loads = 0;
  std::vector<Loaded> results;
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Named: g++ 12 destroys closures made inside a co_await expression twice.
          const auto loader = [&]() -> asio::awaitable<Loaded> {
            ++loads;
            co_await sleep_for(20ms);
            co_return "answer";
          };
          // The coroutines capture the test's locals by reference, which holds because io.run()
          // returns only after they have finished.
          results.push_back(co_await cache.get_or_load("k", loader));
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(loads, 1);
  ASSERT_EQ(results.size(), 10u);
  for (const auto& result : results) EXPECT_EQ(result, Loaded("answer"));
  EXPECT_EQ(cache.get("k"), "answer");
}

TEST(TtlCache, AFailureReachesTheWaitersAndIsNotStored) {
  asio::io_context io;
  Cache cache(1h, 100);
  int loads = 0;
  std::vector<Loaded> results;
  auto call = [&]() -> asio::awaitable<void> {
    const auto loader = [&]() -> asio::awaitable<Loaded> {
      ++loads;
      co_await sleep_for(20ms);
      co_return std::unexpected("boom");
    };
    results.push_back(co_await cache.get_or_load("k", loader));
  };
  asio::co_spawn(io, call, asio::detached);
  asio::co_spawn(io, call, asio::detached);
  io.run();
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(results, (std::vector<Loaded>{std::unexpected("boom"), std::unexpected("boom")}));
  EXPECT_EQ(cache.entry_count(), 0u);

  // An io_context that ran out of work stays stopped, and run() would return at once without
  // restart().
  io.restart();
  asio::co_spawn(io, call, asio::detached);
  io.run();
  // The failure was not kept, so the later call had to load again.
  EXPECT_EQ(loads, 2);
}

TEST(TtlCache, AnAbandonedLoaderLeavesTheWaiterToLoadItself) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Cache cache(1h, 100);
  bool first_abandoned = false;
  std::optional<Loaded> second;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto loader = [&]() -> asio::awaitable<Loaded> {
          co_await sleep_for(10s);
          co_return "never";
        };
        // The coroutine does not start until it is awaited, here as one side of the || below.
        auto loading = cache.get_or_load("k", loader);
        // The operator finishes with whichever side ends first and cancels the other. The 20 ms
        // sleep beats the 10 s loader, so index 1 means that the load was given up.
        auto outcome = co_await (std::move(loading) || sleep_for(20ms));
        first_abandoned = outcome.index() == 1;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // This caller comes second and waits for the first one's load. When that is cancelled
        // without a result, it has to run its own loader rather than wait forever.
        second = co_await cache.get_or_load(
            "k", [&]() -> asio::awaitable<Loaded> { co_return "own answer"; });
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(first_abandoned);
  EXPECT_EQ(second, Loaded("own answer"));
  EXPECT_EQ(cache.get("k"), "own answer");
}

}  // namespace
}  // namespace plovrek::cache
