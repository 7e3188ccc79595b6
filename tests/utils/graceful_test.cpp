/*
 * Checks that a failing cache or tracing operation becomes an empty optional and one warning,
 * while a successful one passes its value through silently. The cache cases are coroutines, run to
 * completion by a helper on a private io_context; the tracing cases are plain calls. A log capture
 * opened before each call lets the tests count the warnings and make sure the exception's own text
 * stays out of them.
 */
#include "utils/graceful.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>

#include "tests/support/log_capture.hpp"

namespace plovrek::utils::graceful {
namespace {

namespace asio = boost::asio;

// Waits on a real timer so the calling coroutine truly suspends. What it throws or returns
// afterwards happens on resumption from the io_context, not during the first call.
asio::awaitable<void> suspend() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
}

template <class T>
std::optional<T> drive(asio::awaitable<std::optional<T>> (*make)()) {
  asio::io_context io;
  std::optional<T> result;
  // Tells an empty result from a failure: an exception escaping `make` would be dropped by
  // `detached` and leave `result` empty too, but `done` would stay false.
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await make();
        done = true;
      },
      asio::detached);
  // Returns only when the coroutine has finished, so the locals it captured by reference outlive
  // it.
  io.run();
  EXPECT_TRUE(done);
  return result;
}

asio::awaitable<int> throws_runtime_error() {
  co_await suspend();
  throw std::runtime_error("secret-detail-in-what");
  co_return 0;
}

asio::awaitable<int> throws_int() {
  co_await suspend();
  // An int carries no text and is no std::exception, which leads to the "type unknown" reason.
  throw 42;
  co_return 0;
}

asio::awaitable<int> value_after_suspensions() {
  for (int i = 0; i < 3; ++i) co_await suspend();
  co_return 7;
}

asio::awaitable<std::optional<int>> cache_runtime_error() {
  // Not a coroutine itself: it hands on the awaitable from with_cache, giving `drive` a plain
  // function pointer to call.
  return with_cache([] { return throws_runtime_error(); });
}
asio::awaitable<std::optional<int>> cache_int() {
  return with_cache([] { return throws_int(); });
}
asio::awaitable<std::optional<int>> cache_value() {
  return with_cache([] { return value_after_suspensions(); });
}

// Keeps the events of this one target, so log lines from elsewhere cannot upset the counts.
std::vector<log::Event> graceful_events(const testing::LogCapture& cap) {
  std::vector<log::Event> out;
  for (const auto& e : cap.events()) {
    if (e.target == "plovrek::utils::graceful") out.push_back(e);
  }
  return out;
}

TEST(graceful, CacheExceptionFallsBackWithOneWarning) {
  testing::LogCapture cap;
  EXPECT_FALSE(drive(cache_runtime_error).has_value());
  const auto events = graceful_events(cap);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "Cache operation failed, falling back to direct operation");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0],
            (std::pair<std::string, std::string>{"reason", "panic payload captured"}));
  EXPECT_FALSE(cap.contains("secret-detail-in-what"));
}

TEST(graceful, UnknownPayloadAndPlainValues) {
  {
    // This capture closes with its block, before the next one opens, so the warning here is not
    // counted against the plain value below.
    testing::LogCapture cap;
    EXPECT_FALSE(drive(cache_int).has_value());
    const auto events = graceful_events(cap);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields[0].second, "panic payload type unknown");
  }
  testing::LogCapture cap;
  EXPECT_EQ(drive(cache_value), 7);
  EXPECT_TRUE(graceful_events(cap).empty());
}

TEST(graceful, TracingLikewise) {
  testing::LogCapture cap;
  EXPECT_EQ(with_tracing([] { return 5; }), 5);
  EXPECT_TRUE(graceful_events(cap).empty());
  // The return type is spelled out because a body that only throws would deduce void.
  EXPECT_FALSE(with_tracing([]() -> int { throw std::logic_error("span-secret"); }).has_value());
  // A thrown std::string is no std::exception, yet counts as a captured payload.
  EXPECT_FALSE(with_tracing([]() -> int { throw std::string("s"); }).has_value());
  const auto events = graceful_events(cap);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Tracing operation failed, continuing without tracing");
  EXPECT_EQ(events[0].fields[0].second, "panic payload captured");
  EXPECT_EQ(events[1].fields[0].second, "panic payload captured");
  EXPECT_FALSE(cap.contains("span-secret"));
}

TEST(graceful, DescribePanic) {
  EXPECT_EQ(describe_panic(std::make_exception_ptr(std::out_of_range("x"))),
            "panic payload captured");
  EXPECT_EQ(describe_panic(std::make_exception_ptr(static_cast<const char*>("x"))),
            "panic payload captured");
  // A double is neither an exception object nor text, so its type is reported as unknown.
  EXPECT_EQ(describe_panic(std::make_exception_ptr(3.5)), "panic payload type unknown");
}

}  // namespace
}  // namespace plovrek::utils::graceful
