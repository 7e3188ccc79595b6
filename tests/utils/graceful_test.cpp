#include "utils/graceful.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/log_capture.hpp"

namespace plovrek::utils::graceful {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

template <class Op>
std::optional<int> run(const Op& op) {
  asio::io_context io;
  std::optional<int> out = -1;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await with_cache(op); }, asio::detached);
  io.run();
  return out;
}

TEST(WithCache, ContainsAThrowAndLogsOnlyAFixedReason) {
  plovrek::testing::LogCapture logs;
  const auto throws_text = []() -> asio::awaitable<int> {
    co_await yield_once();
    throw std::runtime_error("secret detail");
  };
  EXPECT_EQ(run(throws_text), std::nullopt);
  const auto throws_number = []() -> asio::awaitable<int> {
    co_await yield_once();
    throw 42;
  };
  EXPECT_EQ(run(throws_number), std::nullopt);

  auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.target, "plovrek::utils::graceful");
    EXPECT_EQ(event.message, "Cache operation failed, falling back to direct operation");
    for (const auto& [key, value] : event.fields)
      EXPECT_EQ(value.find("secret"), std::string::npos);
  }
  EXPECT_EQ(events[0].fields, (log::Fields{{"reason", "panic payload captured"}}));
  EXPECT_EQ(events[1].fields, (log::Fields{{"reason", "panic payload type unknown"}}));
}

TEST(WithCache, PassesAValueThroughWithoutAWarning) {
  plovrek::testing::LogCapture logs;
  const auto value = []() -> asio::awaitable<int> {
    co_await yield_once();
    co_await yield_once();
    co_return 7;
  };
  EXPECT_EQ(run(value), 7);
  EXPECT_TRUE(logs.events().empty());
}

}  // namespace
}  // namespace plovrek::utils::graceful
