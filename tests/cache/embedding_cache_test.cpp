/*
 * Exercises an embedding cache through get_or_compute and insert: overlapping misses on one key
 * share a computation, failures are handed back but not stored, and the number of entries stays
 * within the capacity. Each test builds its own runtime and cache and drives the coroutines with
 * block_on. The computations count their runs in a shared atomic, which shows whether the cache
 * called them. The operation metrics are shared between tests, so they are read before and after a
 * step and compared as differences.
 */
#include "cache/embedding_cache.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "metrics/collectors.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/spawn.hpp"

namespace plovrek::cache {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Embedding = EmbeddingCache::Embedding;
using Outcome = std::expected<Embedding, std::string>;

// A label combination that has not been counted yet has no value and reads as 0, so a difference
// also works for the first use of a counter.
double ops(std::string_view operation, std::string_view status) {
  std::array<std::string_view, 3> labels{"embedding", operation, status};
  return metrics::collectors::CACHE_OPERATIONS_TOTAL().value().get(labels).value_or(0.0);
}

// A computation that counts its runs and takes a while, so that concurrent callers overlap.
EmbeddingCache::Computation slow_compute(std::shared_ptr<std::atomic<int>> runs, Outcome result) {
  // Counter and result are captured by value, so they do not depend on the caller's variables. The
  // coroutine reads them from the closure, which must therefore stay alive until the computation
  // ends.
  return [runs, result]() -> asio::awaitable<Outcome> {
    // Counted before the wait, so a second run that starts during the 50 ms is seen as well.
    ++*runs;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return result;
  };
}

TEST(EmbeddingCacheTest, ConcurrentMissesRunOneComputation) {
  utils::async::Runtime rt({});
  EmbeddingCache cache(10);
  EmbeddingCacheKey key{"concurrent text", "m", 512};
  auto runs = std::make_shared<std::atomic<int>>(0);
  const double misses = ops("get", "miss");
  const double puts = ops("put", "hit");

  auto both = [&]() -> asio::awaitable<std::pair<Outcome, Outcome>> {
    auto executor = co_await asio::this_coro::executor;
    // Both calls are spawned before either is joined, so they overlap. Awaiting one after the
    // other would turn the second into a plain hit. The two computations return different values,
    // so equal results prove that one was shared.
    auto a = utils::async::spawn(executor,
                                 cache.get_or_compute(key, slow_compute(runs, Embedding{1, 2})));
    auto b = utils::async::spawn(executor,
                                 cache.get_or_compute(key, slow_compute(runs, Embedding{3, 4})));
    auto first = co_await a.join();
    auto second = co_await b.join();
    co_return std::pair{std::move(*first), std::move(*second)};
  };
  auto [first, second] = rt.block_on(both());
  EXPECT_EQ(runs->load(), 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Both callers count as a miss and as a put, although there was one computation and one entry.
  EXPECT_EQ(ops("get", "miss") - misses, 2);
  EXPECT_EQ(ops("put", "hit") - puts, 2);
  EXPECT_EQ(cache.entry_count(), 1u);
}

TEST(EmbeddingCacheTest, ErrorsAreNotStoredAndInsertedEntriesAreHits) {
  utils::async::Runtime rt({});
  EmbeddingCache cache(10);
  EmbeddingCacheKey key{"failing text", "m", 512};
  auto runs = std::make_shared<std::atomic<int>>(0);
  const double errors = ops("put", "error");
  // The second round uses the same key and must run the computation again, which shows that the
  // first error was not kept.
  for (int i = 0; i < 2; ++i) {
    auto outcome = rt.block_on(
        cache.get_or_compute(key, slow_compute(runs, std::unexpected(std::string("boom")))));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "boom");
  }
  EXPECT_EQ(runs->load(), 2);
  EXPECT_EQ(ops("put", "error") - errors, 2);
  EXPECT_EQ(cache.entry_count(), 0u);

  // A candidate stored by insert is a later hit for the same text, model and window only.
  rt.block_on(cache.insert({"phrase", "m", 512}, Embedding{0.5f}));
  const double hits = ops("get", "hit");
  auto found =
      rt.block_on(cache.get_or_compute({"phrase", "m", 512}, slow_compute(runs, Embedding{9})));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, Embedding{0.5f});
  EXPECT_EQ(ops("get", "hit") - hits, 1);
  // Still the two runs from the failing key, so the hit did not call its computation.
  EXPECT_EQ(runs->load(), 2);
  auto other_window =
      rt.block_on(cache.get_or_compute({"phrase", "m", 256}, slow_compute(runs, Embedding{9})));
  ASSERT_TRUE(other_window);
  EXPECT_EQ(*other_window, Embedding{9});
  // The phrase is stored once for window 512 and once for 256; the failing text added nothing.
  EXPECT_EQ(cache.entry_count(), 2u);
}

TEST(EmbeddingCacheTest, CapacityBoundsTheEntries) {
  utils::async::Runtime rt({});
  EmbeddingCache cache(1000);
  auto fill = [&]() -> asio::awaitable<void> {
    // Inserts 1001 different keys, one more than fits, so at least one entry has to go. The check
    // is an upper bound and leaves open which one.
    for (int i = 0; i < 1001; ++i) {
      EmbeddingCacheKey key{"text " + std::to_string(i), "m", 512};
      Embedding value{static_cast<float>(i)};
      co_await cache.insert(key, std::move(value));
    }
  };
  rt.block_on(fill());
  EXPECT_LE(cache.entry_count(), 1000u);
}

}  // namespace
}  // namespace plovrek::cache
