/*
 * Drives a CachedModelCaller over a scripted inner caller and judges it by the calls that reach
 * the inner one, the entries in the cache, the operation counters and the logged fields. Calls are
 * coroutines run to their end on a local io_context, one at a time or several overlapping on a
 * single thread. The cache and the inner caller belong to the fixture, so they carry over from
 * call to call within a test, and a second identical request shows whether the first was stored.
 * Scripted answers are used up in the order they were queued.
 */
#include "models/client/cached_model_caller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "cache/model_cache_key.hpp"
#include "metrics/collectors.hpp"
#include "tests/models/client/scripted_model_caller.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::models::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using models::UpstreamCallError;
using testing::body_of;
using testing::counter_value;
using testing::ScriptedModelCaller;
using testing::text_of;
using Answer = std::expected<std::string, UpstreamCallError>;

// The tests read this before and after the calls and compare the difference, so counts left by
// earlier tests do not matter.
double cache_operations(std::string_view operation, std::string_view status) {
  return counter_value(metrics::collectors::CACHE_OPERATIONS_TOTAL(),
                       {"model_response", operation, status});
}

// Returns the value from the first event with this message that has the field; later events are
// looked at only while earlier ones lack it. The marker "<absent>" keeps a missing field apart
// from an empty one.
std::string field_of(const plovrek::testing::LogCapture& logs, std::string_view message,
                     std::string_view name) {
  for (const auto& event : logs.events()) {
    if (event.message != message) continue;
    for (const auto& [key, value] : event.fields) {
      if (key == name) return value;
    }
  }
  return "<absent>";
}

class CachedModelCallerTest : public ::testing::Test {
 protected:
  // Runs `count` overlapping calls of `body` for "m" on one thread; results in start order.
  std::vector<Answer> overlapping_calls(int count, const std::string& body) {
    asio::io_context io;
    // Sized up front, so each coroutine writes its own slot and the order of results follows the
    // start, not the finish.
    std::vector<std::optional<Answer>> results(count);
    for (int i = 0; i < count; ++i) {
      // The coroutine bodies do not run until io.run(), when the loop is over, so `i` has to be
      // captured by value; the references stay good because run() returns before this function
      // does.
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            results[i] = text_of(co_await caller_.call_model("m", body_of(body)));
          },
          asio::detached);
    }
    io.run();
    std::vector<Answer> out;
    // Dereferencing relies on every coroutine having filled its slot by the time run() returned.
    for (auto& result : results) out.push_back(std::move(*result));
    return out;
  }

  Answer call(const std::string& body, const std::string& model = "m") {
    return single_call(model, body);
  }

  // One hour is far longer than a test takes and 1000 entries far more than one stores, so neither
  // expiry nor eviction can disturb the counts.
  cache::model_cache::ModelResponseCache cache_ =
      cache::model_cache::ModelResponseCache::with_ttl_and_capacity(1h, 1000);

  std::shared_ptr<ScriptedModelCaller> inner_ = std::make_shared<ScriptedModelCaller>();
  // Must stay below the cache and the inner caller: members are built in declaration order, and
  // this one is made from both.
  CachedModelCaller caller_{inner_, cache_};

 private:
  Answer single_call(const std::string& model, const std::string& body) {
    asio::io_context io;
    std::optional<Answer> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = text_of(co_await caller_.call_model(model, body_of(body)));
        },
        asio::detached);
    io.run();
    return std::move(*result);
  }
};

TEST_F(CachedModelCallerTest, MemberOrderAndSpacingDoNotMatterAndTheAnswerIsKeptWhole) {
  const std::string answer(1001, 'x');
  inner_->then(answer);
  plovrek::testing::LogCapture logs;
  EXPECT_EQ(call(R"({"model":"a","messages":[{"role":"user","content":"hi"}],"temperature":0.7})"),
            Answer(answer));
  EXPECT_EQ(
      call("{ \"temperature\": 0.7,\n \"messages\": [{\"content\":\"hi\",\"role\":\"user\"}], "
           "\"model\": \"a\" }"),
      Answer(answer));
  // The two texts differ in member order, also inside the message, and in white space, yet the
  // second was answered from the cache.
  ASSERT_EQ(inner_->calls().size(), 1u);
  // The upstream gets the body unchanged.
  EXPECT_EQ(inner_->calls()[0].body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"a","temperature":0.7})");
  // The saving is a quarter of the answer's length, rounded up: 1001 / 4 = 250.25 gives 251. A
  // length divisible by four would not show the rounding.
  EXPECT_EQ(field_of(logs, "Cache hit", "tokens_saved"), "251");
  EXPECT_EQ(field_of(logs, "Normalized request payload for cache", "temperature"), "0.7");
  EXPECT_EQ(field_of(logs, "Normalized request payload for cache", "max_tokens"), "<absent>");
  EXPECT_EQ(cache_.entry_count(), 1u);
  auto entries = metrics::collectors::CACHE_ENTRIES();
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string_view> labels{"model_response"};
  EXPECT_EQ(entries->get(labels), 1.0);
}

TEST_F(CachedModelCallerTest, OnlyTheTopLevelProviderIsLeftOutOfTheKey) {
  const std::string base = R"({"model":"a","messages":[{"role":"user","content":"hi"}]})";
  // Nothing is scripted in this test, so the inner caller gives its default answer, which is
  // stored like any other.
  call(base);
  call(R"({"model":"a","provider":{"order":["p"]},"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(inner_->calls().size(), 1u);
  // Here the provider sits inside a message, where it is part of the content, so the key differs
  // and the upstream is asked again.
  call(R"({"model":"a","messages":[{"role":"user","content":"hi","provider":"p"}]})");
  EXPECT_EQ(inner_->calls().size(), 2u);
  // The body is the one already stored, but the model argument is part of the key too, which makes
  // this the third upstream call and the third entry.
  call(base, "other");
  EXPECT_EQ(inner_->calls().size(), 3u);
  EXPECT_EQ(inner_->calls()[2].model, "other");
  EXPECT_EQ(cache_.entry_count(), 3u);
}

// The road hands over its body written in key order with the members' spans: it is keyed as the
// same body read from text, also where the key needs the whole value (a provider).
TEST_F(CachedModelCallerTest, AWrittenBodyKeysAsTheSameBodyFromText) {
  // The members of each body stand in key order, as a written body needs. The set covers no
  // limits, one limit, both limits at once, a provider, and values of an unexpected kind or range
  // such as -3 and "hot".
  const std::vector<std::string> bodies = {
      R"({"messages":[{"content":"hi","role":"user"}],"model":"a"})",
      R"({"max_tokens":50,"messages":[],"model":"a","temperature":0.25})",
      R"({"max_completion_tokens":9,"max_tokens":50,"model":"a","temperature":1})",
      R"({"model":"a","provider":{"order":["p"]},"top_p":0.5})",
      R"({"max_tokens":-3,"model":"a","temperature":"hot"})",
  };
  for (const auto& body : bodies) {
    plovrek::testing::LogCapture logs;
    // The inner caller lives through the whole loop, so calls are counted from here; the bodies
    // differ from each other, so none finds the entry of an earlier one.
    const auto calls_before = inner_->calls().size();
    const auto run = [&](UpstreamBody upstream) {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            (void)co_await caller_.call_model("m", std::move(upstream));
          },
          asio::detached);
      io.run();
    };
    run(testing::body_of(body));
    // The run before this one filled the cache from parsed text; if the written form gave another
    // key, this one would go upstream and the count would rise by two.
    run(testing::written_body_of(body));
    EXPECT_EQ(inner_->calls().size(), calls_before + 1) << body;
    for (const char* name : {"temperature", "max_tokens"}) {
      std::vector<std::string> seen;
      for (const auto& event : logs.events()) {
        if (event.message != "Normalized request payload for cache") continue;
        std::string value = "<absent>";
        for (const auto& [k, v] : event.fields) {
          if (k == name) value = v;
        }
        // One value is kept per event, absent or not, so two runs must give exactly two values to
        // compare.
        seen.push_back(value);
      }
      ASSERT_EQ(seen.size(), 2u) << body;
      // Asks only that both forms report the same value, not which value, so it also holds for odd
      // input like a temperature of "hot".
      EXPECT_EQ(seen[0], seen[1]) << body << " " << name;
    }
  }
}

TEST_F(CachedModelCallerTest, ConcurrentIdenticalCallsShareOneUpstreamCall) {
  // The delay of 20 ms keeps the shared call open until the other nine have arrived; without it
  // they might find a finished entry and count as hits.
  inner_->then(std::string("shared answer"), {}, 20ms);
  const double misses = cache_operations("get", "miss");
  const double loads = cache_operations("put", "hit");
  auto results = overlapping_calls(10, R"({"model":"m","messages":[]})");
  EXPECT_EQ(inner_->calls().size(), 1u);
  for (const auto& result : results) EXPECT_EQ(result, Answer("shared answer"));
  // All ten count as misses, the nine waiters included, and below all ten count as a successful
  // put, although one call went upstream.
  EXPECT_EQ(cache_operations("get", "miss"), misses + 10);
  EXPECT_EQ(cache_operations("put", "hit"), loads + 10);
}

// Every waiter gets the shared call's failure whole, with what the client may be told of it, and
// a failure is never stored.
TEST_F(CachedModelCallerTest, AWaiterGetsTheSharedCallsOwnFailureAndNothingIsStored) {
  const std::string body = R"({"model":"m","messages":[]})";
  models::UpstreamFailure timed_out;
  timed_out.cause = models::UpstreamFailure::Cause::Timeout;
  timed_out.model = "m";
  models::UpstreamFailure limited;
  limited.cause = models::UpstreamFailure::Cause::Status;
  limited.model = "m";
  limited.status = 429;
  limited.retry_after = "17";
  limited.message = "slow down";
  // The first failure carries no upstream details and the other two do, so both shapes pass
  // through the sharing.
  const UpstreamCallError failures[] = {
      UpstreamCallError::context_length_exceeded("too long"),
      UpstreamCallError::timeout("model m timed out").with_upstream(timed_out),
      UpstreamCallError::model_call_failed("model m answered 429").with_upstream(limited),
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.to_string());
    // The delay lets the three calls overlap, so that they wait on one failing load instead of
    // starting their own.
    inner_->then(std::unexpected(failure), {}, 20ms);
    const std::size_t calls = inner_->calls().size();
    const double errors = cache_operations("put", "error");
    for (const auto& result : overlapping_calls(3, body)) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), failure);
      // Compared apart from the error itself, so the check holds whatever the error's own equality
      // takes in.
      EXPECT_EQ(result.error().upstream(), failure.upstream());
    }
    // Each round uses the same body, so this also shows that the failure of the round before was
    // not served from the cache.
    EXPECT_EQ(inner_->calls().size(), calls + 1);
    EXPECT_EQ(cache_operations("put", "error"), errors + 3);
    EXPECT_EQ(cache_.entry_count(), 0u);
  }
  EXPECT_EQ(call(body), Answer("{\"answer\":\"default\"}"));
  // Three rounds of failure with one upstream call each, and one more for the default answer that
  // followed.
  EXPECT_EQ(inner_->calls().size(), 4u);
}

// An answer its connection carried unread bytes after may be another request's: its caller gets
// it, but it is never stored, so the same request asks again, and the clean answer it gets then
// is stored as usual. A JSON answer and one that is not JSON alike.
TEST_F(CachedModelCallerTest, AnAnswerFollowedByUnreadBytesIsNeverStored) {
  struct Case {
    std::string prompt;
    std::string doubtful;
  };
  const Case cases[] = {{"json", R"({"answer":"doubtful"})"}, {"text", "not json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    // The prompt goes into the body to give each case its own key; otherwise the clean answer
    // stored by the first case would answer the second.
    const std::string body =
        R"({"model":"m","messages":[{"role":"user","content":")" + c.prompt + R"("}]})";
    inner_->then_followed_by_unread_bytes(c.doubtful);
    inner_->then(std::string(R"({"answer":"clean"})"));
    const std::size_t calls = inner_->calls().size();
    const std::uint64_t entries = cache_.entry_count();
    const std::uint64_t bytes = cache_.stored_bytes();
    EXPECT_EQ(call(body), Answer(c.doubtful));
    EXPECT_EQ(cache_.entry_count(), entries);
    EXPECT_EQ(cache_.stored_bytes(), bytes);
    EXPECT_EQ(call(body), Answer(R"({"answer":"clean"})"));
    EXPECT_EQ(call(body), Answer(R"({"answer":"clean"})"));
    // Of the three calls the first gets the doubtful answer, the second goes upstream again and
    // stores the clean one, and the third is served from the cache: two upstream calls and one new
    // entry.
    EXPECT_EQ(inner_->calls().size(), calls + 2);
    EXPECT_EQ(cache_.entry_count(), entries + 1);
  }
}

TEST_F(CachedModelCallerTest, AWaiterOfAnAbandonedLoadComputesForItself) {
  using namespace asio::experimental::awaitable_operators;
  const std::string body = R"({"model":"m","messages":[]})";
  // Ten seconds against a timer of 20 ms, so the first call is given up long before its answer is
  // due.
  inner_->then(std::string("never"), {}, 10s);
  inner_->then(std::string("own answer"));
  asio::io_context io;
  bool abandoned = false;
  std::optional<Answer> waiter;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        // The operator finishes with whichever side completes first and cancels the other; index 1
        // is the timer, so that outcome means the call was cancelled in mid-load.
        auto outcome = co_await (caller_.call_model("m", body_of(body)) ||
                                 timer.async_wait(asio::use_awaitable));
        abandoned = outcome.index() == 1;
      },
      asio::detached);
  // Spawned second, so it finds the first call's load under way and waits on it. When that load is
  // dropped it must make its own upstream call, which takes the second scripted answer, instead of
  // hanging or failing.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        waiter = text_of(co_await caller_.call_model("m", body_of(body)));
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(abandoned);
  EXPECT_EQ(waiter, Answer("own answer"));
  EXPECT_EQ(inner_->calls().size(), 2u);
}

TEST_F(CachedModelCallerTest, StreamsPassStraightThrough) {
  const std::string body = R"({"model":"m","messages":[]})";
  // Stores an answer for this very body first, so a stream that looked in the cache would find it
  // and the inner caller would see one call instead of two.
  call(body);
  const double misses = cache_operations("get", "miss");
  const double hits = cache_operations("get", "hit");
  // Set up after the plain call, so the empty log at the end speaks for the stream alone.
  plovrek::testing::LogCapture logs;
  asio::io_context io;
  bool opened = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await caller_.call_model_stream("m", body_of(body));
        opened = stream.has_value();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(opened);
  ASSERT_EQ(inner_->calls().size(), 2u);
  EXPECT_TRUE(inner_->calls()[1].streamed);
  EXPECT_EQ(inner_->calls()[1].body, R"({"messages":[],"model":"m"})");
  EXPECT_EQ(cache_operations("get", "miss"), misses);
  EXPECT_EQ(cache_operations("get", "hit"), hits);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(CachedModelCallerTest, ABodyNoReaderTakesIsKeyedByItsBytes) {
  plovrek::testing::LogCapture logs;
  // The text breaks off after the colon and is not JSON, so there is no member order to even out;
  // the second call still hits because the bytes are equal.
  call(R"({"a":)");
  call(R"({"a":)");
  EXPECT_EQ(inner_->calls().size(), 1u);
  // The expected key is built from the raw text and the model, with both optional parts left empty
  // since nothing could be read from the body.
  EXPECT_EQ(field_of(logs, "Cache hit", "cache_key"),
            (cache::ModelCacheKey{R"({"a":)", "m", std::nullopt, std::nullopt}.to_string_key()));
  EXPECT_EQ(field_of(logs, "Normalized request payload for cache", "payload_len"), "5");
}

}  // namespace
}  // namespace plovrek::models::client
