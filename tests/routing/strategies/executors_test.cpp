/*
 * Runs the default, fallback and parallel executors against a scripted model caller and checks
 * which models are called, whose answer is returned, and how failures and time-outs are reported.
 * A test scripts its models by name, then execute() runs the executor's coroutine on a one-thread
 * pool and blocks for the outcome. Scripts stay in the fixture's fake until replaced and its call
 * list only grows, so later steps of a test see what earlier ones left. The fixture's router has a
 * short time limit, and tests that need longer waits make their own.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "routing/strategies/router.hpp"
#include "tests/routing/config_builders.hpp"
#include "tests/routing/strategies/fake_model_caller.hpp"

namespace plovrek::routing::strategies {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using config::schema::RoutingStrategy;
using config::schema::RuleAction;
using testing::FakeModelCaller;
using testing::Script;
using Kind = models::UpstreamCallError::Kind;

using plovrek::testing::action;

// The delay passes before the error is returned, so a failure can be made to arrive after another
// model's answer.
Script fails(models::UpstreamCallError error, testing::Delay delay = 0ms) {
  Script s;
  s.answer = std::unexpected(std::move(error));
  s.delay = delay;
  return s;
}

// With a delay longer than the router's limit the answer becomes a time-out, unless the script
// also blocks the thread.
Script answers(std::string body, testing::Delay delay = 0ms) {
  Script s;
  s.answer = std::move(body);
  s.delay = delay;
  return s;
}

// Waits until the predicate holds (the fake records cancellations asynchronously).
template <class Predicate>
bool eventually(Predicate predicate) {
  // Gives up after about five seconds (500 sleeps of 10 ms), with one last check after the final
  // sleep.
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

class ExecutorsTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished, so an executor of a router local to the test and a
  // temporary action both live long enough. An exception that leaves the coroutine is rethrown by
  // get().
  ExecutionOutcome execute(const StrategyExecutor& executor, const RuleAction& a) {
    auto operation =
        executor.execute(a, fake_, models::UpstreamBody::from_text(R"({"messages":[]})"));
    return asio::co_spawn(pool_, std::move(operation), asio::use_future).get();
  }

  asio::thread_pool pool_{1};  // a worker: one thread
  std::shared_ptr<FakeModelCaller> fake_ = std::make_shared<FakeModelCaller>();
  // The limit is 100 ms, so scripted delays of 2000 ms time out while 20 or 50 ms do not.
  StrategyRouter router_{100};
};

TEST_F(ExecutorsTest, DefaultCallsThePrimaryOnly) {
  // The body is not JSON on purpose: the answer must come back as the same text.
  fake_->script("m1", answers("not json"));
  auto result = execute(router_.default_executor(), action(RoutingStrategy::Default, {"m1", "m2"}));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->model, "m1");
  EXPECT_EQ(result->answer.to_text(), "not json");
  EXPECT_FALSE(result->was_fallback);
  EXPECT_EQ(fake_->calls(), std::vector<std::string>{"m1"});

  // With a single model the upstream error is returned unchanged, without the "All models failed"
  // text that fallback and parallel put in front.
  const auto error = models::UpstreamCallError::context_length_exceeded("too long");
  fake_->script("m1", fails(error));
  EXPECT_EQ(execute(router_.default_executor(), action(RoutingStrategy::Default, {"m1"})).error(),
            error);

  fake_->script("m1", answers("late", 2000ms));
  EXPECT_EQ(execute(router_.default_executor(), action(RoutingStrategy::Default, {"m1"})).error(),
            models::UpstreamCallError::timeout("Model call to 'm1' timed out after 100ms"));
  // The fake records the cancellation from its own coroutine, possibly after the time-out has been
  // returned, hence the wait.
  EXPECT_TRUE(eventually([&] { return fake_->cancelled() == std::vector<std::string>{"m1"}; }));
}

TEST_F(ExecutorsTest, AnAnswerReadyWhenTheDeadlinePassesCounts) {
  // Blocking for 150 ms holds the pool's only thread past the 100 ms deadline, so the deadline
  // can't be handled until the answer is there. When both are due, the answer must win.
  Script ready = answers("ready", 150ms);
  ready.blocks = true;  // the answer is there before the deadline's handler can run
  fake_->script("m1", ready);
  auto result = execute(router_.default_executor(), action(RoutingStrategy::Default, {"m1"}));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->answer.to_text(), "ready");
}

TEST_F(ExecutorsTest, ADeadlineBeyondTheClockNeverPasses) {
  // This many milliseconds does not fit the steady clock's range. Adding it to the current time
  // without a check could wrap into the past and time out at once; the 50 ms answer shows that it
  // does not.
  StrategyRouter endless(std::numeric_limits<std::uint64_t>::max());
  fake_->script("m1", answers("slow", 50ms));
  auto result = execute(endless.fallback(), action(RoutingStrategy::Fallback, {"m1"}));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->answer.to_text(), "slow");
}

TEST_F(ExecutorsTest, AnActionOfAnotherStrategyMakesNoCall) {
  // Each executor gets an action meant for another one and must refuse it, naming both strategies.
  const struct {
    const StrategyExecutor& executor;
    RoutingStrategy given;
    std::string text;
  } cases[] = {
      {router_.default_executor(), RoutingStrategy::Fallback,
       "Expected Default strategy, got Fallback"},
      {router_.fallback(), RoutingStrategy::Parallel, "Expected Fallback strategy, got Parallel"},
      {router_.parallel(), RoutingStrategy::Default, "Expected Parallel strategy, got Default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execute(c.executor, action(c.given, {"m1", "m2"})).error(),
              StrategyExecutionError::invalid_strategy(c.text));
  }
  // The call list is never cleared, so this one check after the loop covers all three cases.
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(ExecutorsTest, FallbackTriesEachModelInTurn) {
  // The router's 100 ms limit ends this attempt before its scripted failure at 300 ms; a time-out
  // moves the walk on just as a failure does.
  fake_->script("m1", fails(models::UpstreamCallError::model_call_failed("down"), 300ms));
  fake_->script("m2", answers("second", 20ms));
  auto result = execute(router_.fallback(), action(RoutingStrategy::Fallback, {"m1", "m2", "m3"}));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->model, "m2");
  EXPECT_EQ(result->answer.to_text(), "second");
  EXPECT_TRUE(result->was_fallback);
  // Only the answering call is timed, not the failed attempt before it.
  EXPECT_GE(result->attempt_seconds, 0.02);
  EXPECT_LT(result->attempt_seconds, 0.3);
  // Nothing after the first answer is tried, so m3 does not appear.
  EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"m1", "m2"}));

  fake_->script("m1", fails(models::UpstreamCallError::model_call_failed("down")));
  fake_->script("m2", fails(models::UpstreamCallError::model_call_failed("down")));
  // A model listed twice is tried twice: three entries give three reasons, in list order.
  auto twice = execute(router_.fallback(), action(RoutingStrategy::Fallback, {"m1", "m1", "m2"}));
  EXPECT_EQ(twice.error().text(),
            "All models failed: model call failed: down; model call failed: down; "
            "model call failed: down");
}

// The same failures give the same aggregate under fallback and parallel, except that parallel
// shows a time-out with its prefix.
TEST_F(ExecutorsTest, EveryModelFailed) {
  const auto ctx = fails(models::UpstreamCallError::context_length_exceeded("big"));
  const auto slow = answers("late", 2000ms);
  const auto x = fails(models::UpstreamCallError::model_call_failed("x"));
  // The aggregate is a context-length error only if every attempt was one. With {ctx, slow} one
  // attempt timed out, so the kind becomes ModelCallFailed although the text still names the
  // context error first.
  const struct {
    std::vector<Script> scripts;
    Kind kind;
    std::string fallback_text;
    std::string parallel_text;
  } cases[] = {
      {{slow, x},
       Kind::ModelCallFailed,
       "All models failed: Model call to 'm1' timed out after 100ms; model call failed: x",
       "All models failed: timeout: Model call to 'm1' timed out after 100ms; model call failed: "
       "x"},
      {{ctx, ctx},
       Kind::ContextLengthExceeded,
       "All models failed: context length exceeded: big; context length exceeded: big",
       "All models failed: context length exceeded: big; context length exceeded: big"},
      {{ctx, slow},
       Kind::ModelCallFailed,
       "All models failed: context length exceeded: big; Model call to 'm2' timed out after 100ms",
       "All models failed: context length exceeded: big; timeout: Model call to 'm2' timed out "
       "after 100ms"},
      {{ctx},
       Kind::ContextLengthExceeded,
       "All models failed: context length exceeded: big",
       "All models failed: context length exceeded: big"},
      {{x},
       Kind::ModelCallFailed,
       "All models failed: model call failed: x",
       "All models failed: model call failed: x"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> models;
    for (std::size_t i = 0; i < c.scripts.size(); ++i) {
      // Names follow the position in the list, from m1 on, and the expected time-out texts rely on
      // that.
      models.push_back("m" + std::to_string(i + 1));
      fake_->script(models.back(), c.scripts[i]);
    }
    const auto fallback = execute(router_.fallback(), action(RoutingStrategy::Fallback, models));
    EXPECT_EQ(fallback.error(), StrategyExecutionError(c.kind, c.fallback_text));
    const auto parallel = execute(router_.parallel(), action(RoutingStrategy::Parallel, models));
    EXPECT_EQ(parallel.error(), StrategyExecutionError(c.kind, c.parallel_text));
  }
  fake_->script("m1", slow);
  fake_->script("m2", x);
  // to_string() puts the kind in front of the text, so "model call failed: " appears once for the
  // aggregate and again for the last model.
  EXPECT_EQ(execute(router_.fallback(), action(RoutingStrategy::Fallback, {"m1", "m2"}))
                .error()
                .to_string(),
            "model call failed: All models failed: Model call to 'm1' timed out after 100ms; "
            "model call failed: x");
}

TEST_F(ExecutorsTest, ParallelWinnerIsTheEarliestModelWhoseLeadersFailed) {
  // The 5000 ms limit keeps time-outs out of these cases, so only list order and failures decide
  // the winner.
  StrategyRouter patient(5000);
  // List order beats speed: in the first case b answers after 10 ms but a's answer at 200 ms wins.
  // An answer from b is held until a has failed, in the third case from the start until 150 ms.
  const struct {
    std::string name;
    Script a;
    Script b;
    std::string model;
    bool was_fallback;
  } cases[] = {
      {"slow A beats fast B", answers("a", 200ms), answers("b", 10ms), "a", false},
      {"A fails, B wins", fails(models::UpstreamCallError::model_call_failed("no"), 100ms),
       answers("b", 10ms), "b", true},
      {"A fails after B answered", fails(models::UpstreamCallError::model_call_failed("no"), 150ms),
       answers("b"), "b", true},
  };
  for (const auto& c : cases) {
    fake_->script("a", c.a);
    fake_->script("b", c.b);
    auto result = execute(patient.parallel(), action(RoutingStrategy::Parallel, {"a", "b"}));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
    EXPECT_EQ(result->model, c.model) << c.name;
    // Each script answers with its own model's name, so this shows that the answer and the model
    // belong together.
    EXPECT_EQ(result->answer.to_text(), c.model) << c.name;
    EXPECT_EQ(result->was_fallback, c.was_fallback) << c.name;
  }
}

TEST_F(ExecutorsTest, ParallelWinnerAbortsItsPeers) {
  StrategyRouter patient(5000);
  fake_->script("a", answers("a", 10ms));
  fake_->script("b", answers("b", 3000ms));
  const auto start = std::chrono::steady_clock::now();
  auto result = execute(patient.parallel(), action(RoutingStrategy::Parallel, {"a", "b"}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->model, "a");
  // The bound lies below b's 3000 ms delay, so passing it means that the call returned without
  // waiting for the loser.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(eventually([&] { return fake_->cancelled() == std::vector<std::string>{"b"}; }));
}

TEST_F(ExecutorsTest, ParallelTaskThatThrowsFailsAtOnce) {
  StrategyRouter patient(5000);
  // The exception comes after 50 ms and counts as a failed attempt, which frees b's waiting answer
  // long before the 5000 ms limit.
  Script thrower = answers("never", 50ms);
  thrower.throws = true;
  fake_->script("a", thrower);
  fake_->script("b", answers("b"));
  auto result = execute(patient.parallel(), action(RoutingStrategy::Parallel, {"a", "b"}));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->model, "b");
  EXPECT_TRUE(result->was_fallback);

  // A dead attempt adds no text but is no context-length rejection either.
  fake_->script("b", fails(models::UpstreamCallError::context_length_exceeded("big")));
  EXPECT_EQ(execute(patient.parallel(), action(RoutingStrategy::Parallel, {"a", "b"})).error(),
            models::UpstreamCallError::model_call_failed(
                "All models failed: context length exceeded: big"));
}

TEST_F(ExecutorsTest, ParallelTimesTheWinnersOwnCall) {
  StrategyRouter patient(5000);
  // b answers at 20 ms but can't be returned until a fails at 300 ms. The bounds below show that
  // the reported time is b's own call, without that wait.
  fake_->script("a", fails(models::UpstreamCallError::model_call_failed("no"), 300ms));
  fake_->script("b", answers("b", 20ms));
  auto result = execute(patient.parallel(), action(RoutingStrategy::Parallel, {"a", "b"}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->model, "b");
  EXPECT_GE(result->attempt_seconds, 0.02);
  EXPECT_LT(result->attempt_seconds, 0.3);
}

TEST(StrategyRouter, TimeOutComesFromTheDefaults) {
  config::schema::ConfigDefaults defaults;
  // Defaults that set no time-out give 30000 ms.
  EXPECT_EQ(StrategyRouter::from_defaults(defaults).fallback().timeout_ms(), 30000u);
  defaults.request_timeout_ms = 1234;
  const auto router = StrategyRouter::from_defaults(defaults);
  EXPECT_EQ(router.parallel().timeout_ms(), 1234u);
  EXPECT_EQ(router.default_executor().timeout_ms(), 1234u);
  // Compares addresses to show that the router hands out its own executor, not a copy. The cast is
  // there because executor_for() returns the base type.
  EXPECT_EQ(&router.executor_for(RoutingStrategy::Parallel),
            static_cast<const StrategyExecutor*>(&router.parallel()));
}

}  // namespace
}  // namespace plovrek::routing::strategies
