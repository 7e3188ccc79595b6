/*
 * Tests streamed execution up to and past the first data event: what counts as a first chunk,
 * which openings are errors, how time to first token is measured, and how fallback moves between
 * models before a chunk has arrived. run() starts the router's coroutine on a one-thread pool and
 * waits, while drain() reads the remaining stream inside that same coroutine and copies the
 * outcome into a plain Streamed value. Tests then compare that value, the fake's record of calls
 * and dropped streams, and captured log events.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "routing/strategies/first_chunk.hpp"
#include "routing/strategies/router.hpp"
#include "tests/routing/config_builders.hpp"
#include "tests/routing/strategies/fake_model_caller.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::routing::strategies {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using config::schema::RoutingStrategy;
using config::schema::RuleAction;
using models::sse::SseEvent;
using models::sse::SseItem;
using testing::Delay;
using testing::FakeModelCaller;
using testing::Script;

using plovrek::testing::action;

// The open delay passes before the stream exists at all; the delays of the events come on top of
// it.
Script streams(std::vector<std::pair<Delay, SseItem>> events, Delay open_delay = 0ms) {
  Script s;
  s.events = std::move(events);
  s.delay = open_delay;
  return s;
}

// The delay starts when the reader asks for this item, so the delays of successive items add up.
std::pair<Delay, SseItem> data(std::string text, Delay delay = 0ms) {
  return {delay, SseEvent::data(std::move(text))};
}
std::pair<Delay, SseItem> comment(std::string text, Delay delay = 0ms) {
  return {delay, SseEvent::comment(std::move(text))};
}

// A streamed execution and what its stream still held afterwards.
struct Streamed {
  // When this is set, the other fields keep their defaults and say nothing about the run.
  std::optional<models::UpstreamCallError> error;
  std::optional<SseEvent> first_event;
  std::string model;
  double ttft_seconds = 0;
  bool was_fallback = false;
  // Items after the first data event, including comments and errors, in the order they arrived.
  std::vector<SseItem> rest;
};

class StreamedExecutionTest : public ::testing::Test {
 protected:
  Streamed run(const RuleAction& a, const StrategyRouter& router) {
    auto operation = router.execute_stream(a, fake_, models::UpstreamBody::from_text("{}"));
    return asio::co_spawn(pool_, drain(std::move(operation)), asio::use_future).get();
  }
  Streamed run(const RuleAction& a) { return run(a, router_); }

  // Reads the stream to its end inside the coroutine, because next() has to be awaited, so the
  // test thread only handles finished data.
  static asio::awaitable<Streamed> drain(asio::awaitable<models::StreamedOutcome> operation) {
    Streamed out;
    auto outcome = co_await std::move(operation);
    if (!outcome) {
      out.error = outcome.error();
      co_return out;
    }
    // The first data event has already been taken off the stream and travels beside it; the loop
    // below therefore starts with the item after it.
    out.first_event = outcome->first_event;
    out.model = outcome->model;
    out.ttft_seconds = outcome->ttft_seconds;
    out.was_fallback = outcome->was_fallback;
    while (auto item = co_await outcome->stream.next()) out.rest.push_back(std::move(*item));
    co_return out;
  }

  asio::thread_pool pool_{1};  // a worker: one thread
  std::shared_ptr<FakeModelCaller> fake_ = std::make_shared<FakeModelCaller>();
  StrategyRouter router_{1000};
};

TEST_F(StreamedExecutionTest, CommentsBeforeTheFirstDataEventAreDroppedButTimed) {
  // The two pings take 100 ms each, so the first data event comes after about 200 ms. They are
  // missing from the result but count towards the measured time, while the comment after the first
  // data event is kept.
  fake_->script("m1", streams({comment("ping", 100ms), comment("ping", 100ms), data("first"),
                               data("second"), comment("later")}));
  auto streamed = run(action(RoutingStrategy::Default, {"m1", "m2"}));
  ASSERT_FALSE(streamed.error) << streamed.error->to_string();
  EXPECT_EQ(streamed.first_event, SseEvent::data("first"));
  EXPECT_EQ(streamed.model, "m1");
  EXPECT_FALSE(streamed.was_fallback);
  EXPECT_GE(streamed.ttft_seconds, 0.2);
  EXPECT_EQ(streamed.rest,
            (std::vector<SseItem>{SseEvent::data("second"), SseEvent::comment("later")}));
}

TEST_F(StreamedExecutionTest, WhatTheFirstEventMeans) {
  // Only an exact "[DONE]" means an empty stream; with a leading space it is ordinary data. A null
  // error, or an error beside non-empty choices, is a normal chunk. An error item from the stream
  // itself is passed on unchanged, here as the time-out it was.
  const struct {
    std::vector<std::pair<Delay, SseItem>> events;
    std::optional<models::UpstreamCallError> error;  // none: the first data event is the chunk
  } cases[] = {
      {{data("[DONE]")},
       models::UpstreamCallError::streaming_unsupported(
           "model 'm1' returned an empty stream; serving via buffered replay")},
      {{data(" [DONE]")}, std::nullopt},
      {{data(R"({"error":{"message":"boom"}})")},
       models::UpstreamCallError::model_call_failed("model 'm1' returned streamed error: boom")},
      {{data(R"({"error":"x"})")},
       models::UpstreamCallError::model_call_failed(
           "model 'm1' returned streamed error: upstream error")},
      {{data(R"({"error":null,"choices":[]})")}, std::nullopt},
      {{data(R"({"error":{"message":"b"},"choices":[{}]})")}, std::nullopt},
      {{comment("only a comment")},
       models::UpstreamCallError::model_call_failed("model 'm1' stream ended before first chunk")},
      {{comment("c"), {0ms, std::unexpected(models::UpstreamCallError::timeout("no SSE data"))}},
       models::UpstreamCallError::timeout("no SSE data")},
  };
  for (const auto& c : cases) {
    fake_->script("m1", streams(c.events));
    auto streamed = run(action(RoutingStrategy::Default, {"m1"}));
    EXPECT_EQ(streamed.error, c.error);
    if (!c.error) {
      // Cases without an error have one event each, so the first chunk must be that event,
      // untouched.
      EXPECT_EQ(SseItem(*streamed.first_event), c.events.front().second);
    }
  }
}

TEST(ExtractStreamedError, Rules) {
  // An empty message is kept as it is, while a missing one, or an error that is no object, gives
  // "upstream error". Empty choices do not hide an error but non-empty ones do. Text that is not a
  // JSON object yields no error.
  const struct {
    const char* data;
    std::optional<std::string> message;
  } cases[] = {
      {R"({"error":{"message":"boom"}})", "boom"},
      {R"({"error":{"message":""}})", ""},
      {R"({"error":{"code":429}})", "upstream error"},
      {R"({"error":7})", "upstream error"},
      {R"({"error":{"message":"x"},"choices":[]})", "x"},
      {R"({"error":{"message":"x"},"choices":[{}]})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"({"choices":[{}]})", std::nullopt},
      {R"(["error"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_streamed_error(SseEvent::data(c.data)), c.message) << c.data;
}

TEST_F(StreamedExecutionTest, NoDataEventWithinTheTimeOut) {
  StrategyRouter quick(100);
  // Each gap is 60 ms, below the 100 ms limit, but the second ping would come at 120 ms. The
  // time-out shows that comments do not restart the clock.
  fake_->script("m1", streams({comment("ping", 60ms), comment("ping", 60ms), data("late", 60ms)}));
  auto streamed = run(action(RoutingStrategy::Default, {"m1"}), quick);
  EXPECT_EQ(streamed.error, models::UpstreamCallError::timeout(
                                "Streamed call to 'm1' produced no chunk within 100ms"));
  // Read without waiting: the abandoned stream must already have been dropped when the error is
  // returned.
  EXPECT_EQ(fake_->released(), std::vector<std::string>{"m1"});
}

TEST_F(StreamedExecutionTest, FallbackWalkTimesEachModelFromItsOwnStart) {
  plovrek::testing::LogCapture capture;
  // m1 opens normally and only fails through its first event after 300 ms, so fallback has to look
  // inside the stream before it settles on a model.
  fake_->script("m1", streams({data(R"({"error":{"message":"boom"}})", 300ms)}));
  fake_->script("m2", streams({data("hello", 20ms)}));
  auto streamed = run(action(RoutingStrategy::Fallback, {"m1", "m2"}));
  ASSERT_FALSE(streamed.error) << streamed.error->to_string();
  EXPECT_EQ(streamed.model, "m2");
  EXPECT_TRUE(streamed.was_fallback);
  EXPECT_EQ(streamed.first_event, SseEvent::data("hello"));
  // m2's chunk comes 20 ms after its own start. Measured from the start of the walk it would be at
  // least 320 ms and break the upper bound.
  EXPECT_GE(streamed.ttft_seconds, 0.02);
  EXPECT_LT(streamed.ttft_seconds, 0.3);

  // Without this flag the loop would pass even if the message was never logged. Other captured
  // events are skipped by their text.
  bool logged = false;
  for (const auto& event : capture.events()) {
    if (event.message != "Streamed ref failed before first chunk; trying next ref") continue;
    logged = true;
    EXPECT_EQ(event.level, utils::log::Level::Debug);
    EXPECT_EQ(event.target, "plovrek::routing::strategies::fallback");
    EXPECT_EQ(event.fields, (utils::log::Fields{{"model", "m1"},
                                                {"error",
                                                 "model call failed: model 'm1' returned streamed "
                                                 "error: boom"}}));
  }
  EXPECT_TRUE(logged);
}

TEST_F(StreamedExecutionTest, FallbackStopsAtAModelThatCannotStream) {
  // A model that can't stream ends the walk at once: m2 is not called, and the error comes back as
  // it is, without the "All models failed" text, so the caller can still recognise its kind.
  Script buffered;
  buffered.answer = std::unexpected(models::UpstreamCallError::streaming_unsupported(
      "model 'm1' ignored stream request (content-type 'application/json')"));
  fake_->script("m1", buffered);
  fake_->script("m2", streams({data("hello")}));
  auto streamed = run(action(RoutingStrategy::Fallback, {"m1", "m2"}));
  EXPECT_EQ(streamed.error, buffered.answer.error());
  EXPECT_EQ(fake_->calls(), std::vector<std::string>{"m1"});
}

TEST_F(StreamedExecutionTest, FallbackWithEveryModelFailing) {
  StrategyRouter quick(100);
  Script context;
  context.answer = std::unexpected(models::UpstreamCallError::context_length_exceeded("big"));
  fake_->script("m1", streams({data("late", 500ms)}));
  // A stream without events opens and ends at once, which counts as a failure before the first
  // chunk.
  fake_->script("m2", streams({}));
  fake_->script("c1", context);
  fake_->script("c2", context);
  // A time-out and an early end give a plain call failure. In the second run both models reject
  // the context length, so the aggregate keeps that kind, as it does for buffered calls.
  EXPECT_EQ(run(action(RoutingStrategy::Fallback, {"m1", "m2"}), quick).error,
            models::UpstreamCallError::model_call_failed(
                "All models failed: Streamed call to 'm1' produced no chunk within 100ms; model "
                "call failed: model 'm2' stream ended before first chunk"));
  EXPECT_EQ(run(action(RoutingStrategy::Fallback, {"c1", "c2"}), quick).error,
            models::UpstreamCallError::context_length_exceeded(
                "All models failed: context length exceeded: big; context length exceeded: big"));
}

TEST_F(StreamedExecutionTest, StrategyChoice) {
  // The coroutine is created but not started until it is spawned below, so the use count shows
  // whether the refused operation holds on to the caller.
  auto operation = router_.execute_stream(action(RoutingStrategy::Parallel, {"m1", "m2"}), fake_,
                                          models::UpstreamBody::from_text("{}"));
  // Released before the operation even runs.
  EXPECT_EQ(fake_.use_count(), 1);
  auto refused = asio::co_spawn(pool_, drain(std::move(operation)), asio::use_future).get();
  EXPECT_EQ(refused.error, models::UpstreamCallError::streaming_unsupported(
                               "parallel strategy does not support streamed execution"));
  EXPECT_TRUE(fake_->calls().empty());

  // Going through run() would let the router pick the executor that fits the action. Calling an
  // executor directly is what reaches its own strategy check.
  const auto drained = [&](asio::awaitable<models::StreamedOutcome> operation) {
    return asio::co_spawn(pool_, drain(std::move(operation)), asio::use_future).get();
  };
  EXPECT_EQ(drained(router_.default_executor().execute_stream(
                        action(RoutingStrategy::Fallback, {"m1"}), fake_,
                        models::UpstreamBody::from_text("{}")))
                .error,
            StrategyExecutionError::invalid_strategy("Expected Default strategy, got Fallback"));
  EXPECT_EQ(drained(router_.fallback().execute_stream(action(RoutingStrategy::Default, {"m1"}),
                                                      fake_, models::UpstreamBody::from_text("{}")))
                .error,
            StrategyExecutionError::invalid_strategy("Expected Fallback strategy, got Default"));
  // Neither the refused parallel action nor the two mismatched ones reached the caller.
  EXPECT_TRUE(fake_->calls().empty());

  fake_->script("m1", streams({data("x")}));
  // The router accepts a fallback action for streaming, even with a single model in its list.
  EXPECT_EQ(run(action(RoutingStrategy::Fallback, {"m1"})).model, "m1");
}

}  // namespace
}  // namespace plovrek::routing::strategies
