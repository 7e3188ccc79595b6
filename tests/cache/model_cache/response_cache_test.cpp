/*
 * Runs model answers through the response cache and checks which ones are stored, what they weigh
 * and which are evicted. The helper call makes one request on its own io_context and counts the
 * computations run, so an unchanged count means that the answer came from the cache.
 */
#include "cache/model_cache/response_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

namespace plovrek::cache::model_cache {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = std::expected<std::string, std::string>;

// One call for `payload`, answered with `answer`; counts the computations run. The answer comes
// back as text.
Answer call(const ModelResponseCache& cache, const std::string& payload, const std::string& answer,
            int& computations) {
  asio::io_context io;
  const ModelCacheKey key{payload, "m", std::nullopt, std::nullopt};
  // The key and the computation are locals that live until io.run() has returned, so the coroutine
  // can refer to them throughout.
  const ModelResponseCache::Computation computation =
      [&]() -> asio::awaitable<std::expected<chat::ModelAnswer, ModelResponseCache::Failure>> {
    ++computations;
    co_return chat::ModelAnswer::from_text(answer);
  };
  // Spawning only queues the work; io.run() carries it out, after which the future is ready and
  // get() does not block.
  auto future = asio::co_spawn(io, cache.get_or_compute(key, computation), asio::use_future);
  io.run();
  auto result = future.get();
  if (!result) return std::unexpected("failed");
  return result->to_text();
}

TEST(ModelResponseCache, AnswersAboveOneMebibyteAreServedButNotStored) {
  const auto cache = ModelResponseCache::with_ttl_and_capacity(1h, 1000);
  const std::string largest(kMaxCachedAnswerBytes, 'a');
  const std::string too_large(kMaxCachedAnswerBytes + 1, 'b');
  int computations = 0;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call(cache, "largest", largest, computations), largest);
  EXPECT_EQ(computations, 1);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call(cache, "too large", too_large, computations), too_large);
  // The largest answer was computed once for two calls, the oversized one on both of its calls: 1
  // + 2 = 3.
  EXPECT_EQ(computations, 3);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_GE(cache.stored_bytes(), kMaxCachedAnswerBytes);
}

TEST(ModelResponseCache, ByteBudgetEvictsTheOldestAnswers) {
  // Each entry weighs its 400 bytes plus its key, so two fit into 1000 and the third pushes out
  // the first.
  const auto cache = ModelResponseCache::with_ttl_and_capacity(1h, 1000, steady_now,
                                                               {.budget = 1000, .max_answer = 400});
  int computations = 0;
  for (const char* payload : {"first", "second", "third"}) {
    call(cache, payload, std::string(400, 'x'), computations);
  }
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_LE(cache.stored_bytes(), 1000u);
  // The empty answer would be used only if the computation ran.
  call(cache, "third", "", computations);
  EXPECT_EQ(computations, 3);  // still stored
  call(cache, "first", std::string(400, 'x'), computations);
  EXPECT_EQ(computations, 4);  // evicted
}

TEST(ModelResponseCache, AParsedAnswerWeighsTheBytesItArrivedAs) {
  const auto cache = ModelResponseCache::with_ttl_and_capacity(1h, 1000);
  int computations = 0;
  const std::string spaced = R"({ "a" :  [1, 2] })";
  EXPECT_EQ(call(cache, "p", spaced, computations), R"({"a":[1,2]})");
  EXPECT_EQ(call(cache, "p", spaced, computations), R"({"a":[1,2]})");
  EXPECT_EQ(computations, 1);
  const std::string key = ModelCacheKey{"p", "m", std::nullopt, std::nullopt}.to_string_key();
  // The weight is the 17 bytes of the spaced text, not the 11 of the compact form handed back.
  EXPECT_EQ(cache.stored_bytes(), key.size() + spaced.size());
}

}  // namespace
}  // namespace plovrek::cache::model_cache
