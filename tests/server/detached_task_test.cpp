/*
 * Checks that an exception leaving a detached coroutine is caught and logged once under its task
 * name, and that the same io_context still runs the next task.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <new>
#include <stdexcept>

#include "server/task_tracker.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::server {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> fails_with_bad_alloc() {
  throw std::bad_alloc();
  // Never reached, but without it this would be a plain function that throws at the call, before
  // spawn_detached has anything to run.
  co_return;
}

asio::awaitable<void> finishes(bool& done) {
  done = true;
  co_return;
}

TEST(SpawnDetached, AnEscapingExceptionIsLoggedOnceAndTheLoopGoesOn) {
  plovrek::testing::LogCapture logs;
  asio::io_context io;
  bool done = false;
  spawn_detached(io.get_executor(), fails_with_bad_alloc(), "Test task");
  spawn_detached(io.get_executor(), finishes(done), "Other task");
  EXPECT_NO_THROW(io.run());
  EXPECT_TRUE(done);
  int failures = 0;
  for (const auto& event : logs.events()) {
    if (event.message == "Test task failed") ++failures;
  }
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(logs.contains("Other task failed"));
}

}  // namespace
}  // namespace plovrek::server
