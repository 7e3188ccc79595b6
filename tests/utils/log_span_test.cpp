/*
 * Checks which spans a log event carries, both in plain code and across coroutine suspension. A
 * span stack is made current by a scope or by run_with_spans, spans are entered on it and left
 * when their handles are destroyed, and events logged meanwhile record them. The tests capture
 * events and compare the span names or the formatted line. The coroutine tests interleave other
 * work on the same worker to show that spans follow the coroutine and not the thread.
 */
#include "utils/log_span.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "tests/support/interleave.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/async/spawn.hpp"

namespace plovrek::utils::log {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const Logger kLog{"plovrek::test"};

// Joins the names with ">", outermost first, so a child inside a request reads request>child. An
// event without spans is expected to be told apart by its null spans member.
std::string span_names(const Event& event) {
  std::string names;
  for (const Span* span : spans_outermost_first(event.spans)) {
    names += (names.empty() ? "" : ">") + span->name;
  }
  return names;
}

// The names of the spans of the first event with `message`; "?" when there is none.
std::string spans_of(const plovrek::testing::LogCapture& capture, std::string_view message) {
  for (const auto& e : capture.events()) {
    if (e.message == message) return span_names(e);
  }
  return "?";
}

// Runs `body` on an io_context of the calling thread, as a worker runs it.
template <class T>
T run_on_worker(asio::awaitable<T> body) {
  // The calling thread drives the context, so run returns once the body and whatever it started
  // are done. The future is then ready, and get rethrows an exception that left the body.
  asio::io_context io(1);
  auto future = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  return future.get();
}

TEST(LogSpans, LineShowsSpansOutermostFirst) {
  plovrek::testing::LogCapture capture;
  SpanStack stack;
  {
    SpanScope scope(&stack);
    // The handles are kept in named variables because a span lasts as long as its handle. They are
    // destroyed in reverse order, innermost first, and before the scope that made the stack
    // current.
    auto outer = stack.enter(make_span(Level::Info, "plovrek::x", "chat_completions_request"));
    auto middle = stack.enter(
        make_span(Level::Debug, "plovrek::x", "evaluate_signals", {{"request_id", "r1"}}));
    auto inner = stack.enter(make_span(Level::Info, "plovrek::x", "routing_decision",
                                       {{"request_id", "r1"}, {"k", "v"}}));
    kLog.info("Routing decision resolved", {{"primary_model", "m1"}});
  }
  kLog.info("outside");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  Event e = events[0];
  // Resetting the time to the epoch makes the formatted text the same on each run.
  e.time = {};
  EXPECT_EQ(format_line(e, false),
            "1970-01-01T00:00:00.000000Z  INFO "
            "chat_completions_request:evaluate_signals{request_id=r1}:"
            "routing_decision{request_id=r1 k=v}: Routing decision resolved primary_model=m1");
  EXPECT_NE(format_line(e, true).find("\x1b[1mchat_completions_request\x1b[0m\x1b[2m:\x1b[0m"
                                      "\x1b[1mevaluate_signals\x1b[0m\x1b[1m{\x1b[0m"
                                      "\x1b[3mrequest_id\x1b[0m=r1\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m"),
            std::string::npos)
      << format_line(e, true);
  EXPECT_FALSE(events[1].spans);
  EXPECT_EQ(stack.current(), nullptr);  // all three were left
}

// A coroutine run inside a stack logs in its spans after every wait, while other coroutines of
// the worker run between its steps without them; tasks it spawns inherit them; nothing is left
// on the worker after the run.
TEST(LogSpans, StayWithTheCoroutineWhileOthersRun) {
  plovrek::testing::LogCapture capture;
  auto stack = std::make_shared<SpanStack>();
  // The body captures nothing and takes the stack by reference, so the stack has to outlive the
  // coroutine. The shared pointer in the test holds it.
  auto body = [](SpanStack& spans) -> asio::awaitable<void> {
    auto entered = spans.enter(make_span(Level::Info, "plovrek::x", "request"));
    co_await plovrek::testing::interleave_logging("meanwhile");
    kLog.info("after wait");
    auto child = [](SpanStack& s) -> asio::awaitable<void> {
      auto inner = s.enter(make_span(Level::Info, "plovrek::x", "child"));
      co_await plovrek::testing::interleave_logging("meanwhile in child");
      kLog.info("in child");
    };
    co_await asio::co_spawn(co_await asio::this_coro::executor, child(spans), asio::use_awaitable);
    // This task gets no stack argument, unlike the child above, so the request span it is expected
    // to show has to come through the spawn.
    auto task = async::spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<void> {
      co_await plovrek::testing::interleave_logging("meanwhile in task");
      kLog.info("in task");
    }());
    co_await task.join();
    kLog.info("after child");
  };
  run_on_worker([&]() -> asio::awaitable<void> {
    co_await run_with_spans(stack, body(*stack));
    // Back on the caller's executor: no spans.
    kLog.info("after run");
    // Several more turns through the executor would reveal spans left behind on the worker after
    // the run.
    for (int i = 0; i < 4; ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      kLog.info("later");
    }
  }());
  EXPECT_EQ(spans_of(capture, "after wait"), "request");
  EXPECT_EQ(spans_of(capture, "in child"), "request>child");
  EXPECT_EQ(spans_of(capture, "in task"), "request");
  EXPECT_EQ(spans_of(capture, "after child"), "request");
  // The interleaved messages and those logged after the run must carry no spans at all, not merely
  // an empty list of names.
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("meanwhile") || e.message == "after run" || e.message == "later") {
      EXPECT_FALSE(e.spans) << e.message;
    }
  }
}

// Cancelling the caller of run_with_spans cancels the body, which leaves its spans.
TEST(LogSpans, CancellationReachesTheBody) {
  auto stack = std::make_shared<SpanStack>();
  bool aborted = false;
  auto body = [&]() -> asio::awaitable<int> {
    auto entered = stack->enter(make_span(Level::Info, "plovrek::x", "request"));
    // The hour is far beyond the test's length, so this wait is meant to end through cancellation.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    // With as_tuple the cancellation arrives as an error code instead of an exception, so the body
    // can record it and return normally.
    auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    aborted = ec == asio::error::operation_aborted;
    co_return 1;
  };
  auto outcome = run_on_worker([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    // The 20 ms timer finishes first, so the race cancels the body and waits for it to end before
    // yielding. Index 1 stands for the right-hand operand, the timer.
    auto raced = co_await (run_with_spans(stack, body()) ||
                           soon.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return raced.index();
  }());
  EXPECT_EQ(outcome, 1u);
  EXPECT_TRUE(aborted);
  // The span handle lived in the body's frame, so an empty stack shows that the frame was unwound.
  EXPECT_EQ(stack->current(), nullptr);
}

}  // namespace
}  // namespace plovrek::utils::log
