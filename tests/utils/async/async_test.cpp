/*
 * Checks the coroutine tools: spawned tasks and their join handles, a semaphore, a mutex, a cell
 * initialised once, and a pool for blocking work. Most tests start a Runtime and drive a coroutine
 * from the test thread with its block_on, while a few use the free block_on, which needs no
 * Runtime. Failures of spawned or blocking work are expected as JoinError values, not as
 * exceptions. Losing a race through the || operator cancels the waiting side, which must neither
 * harm the task nor use up a permit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/async/blocking.hpp"
#include "utils/async/mutex.hpp"
#include "utils/async/once_cell.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/semaphore.hpp"
#include "utils/async/spawn.hpp"

namespace plovrek::utils::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// Suspends the calling coroutine, not its thread. The timer runs on the coroutine's own executor
// and can be cancelled, so it can serve as the timeout in a race.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// Not derived from std::exception, so it has no message to report.
struct NotAnException {};

TEST(SpawnTest, ThrowingTaskGivesJoinErrorWithMessage) {
  Runtime rt({});
  auto outcome = rt.block_on([&]() -> awaitable<std::expected<int, JoinError>> {
    auto h = spawn(rt.executor(), []() -> awaitable<int> {
      throw std::runtime_error("boom");
      // Never reached, but co_return makes the lambda a coroutine. Without it the throw would
      // happen in the call itself, before spawn had a task.
      co_return 1;
    }());
    co_return co_await h.join();
  }());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_panic());
  EXPECT_EQ(outcome.error().to_string(), "task panicked: boom");

  auto odd = rt.block_on([&]() -> awaitable<std::expected<void, JoinError>> {
    auto h = spawn(rt.executor(), []() -> awaitable<void> {
      throw NotAnException{};
      co_return;
    }());
    co_return co_await h.join();
  }());
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().to_string(), "task panicked");
}

TEST(SpawnTest, TaskKeepsRunningAfterHandleIsDropped) {
  Runtime rt({});
  std::atomic<bool> done{false};
  {
    // The flag is passed as a parameter, not captured: the lambda object dies at the end of this
    // statement, while parameters live on in the coroutine's frame.
    auto h = spawn(rt.executor(), [](std::atomic<bool>& flag) -> awaitable<void> {
      co_await sleep_for(20ms);
      flag = true;
    }(done));
  }
  // Waits in steps of 5 ms for up to about a second, so a slow machine does not fail the test.
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done);
}

TEST(SpawnTest, CancelledJoinerLeavesTaskRunningAndAbortCancelsIt) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt({});
  std::atomic<bool> finished{false};
  auto h = spawn(rt.executor(), [](std::atomic<bool>& flag) -> awaitable<int> {
    co_await sleep_for(40ms);
    flag = true;
    co_return 7;
  }(finished));
  // The join loses the race against a short timer; the task is not affected.
  rt.block_on([&]() -> awaitable<void> {
    // Index 1 means that the timer finished first. This cancels the waiting join, and the task
    // goes on.
    auto r = co_await (h.join() || sleep_for(5ms));
    EXPECT_EQ(r.index(), 1u);
  }());
  // A handle can be joined again after a cancelled join, and still gives the task's value.
  auto value = rt.block_on(h.join());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  EXPECT_TRUE(finished);

  auto slow = spawn(rt.executor(), []() -> awaitable<int> {
    co_await sleep_for(10s);
    co_return 1;
  }());
  // The abort ends the 10 second sleep early, so the join returns at once with an error instead of
  // a value.
  slow.abort();
  auto aborted = rt.block_on(slow.join());
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().to_string(), "task was cancelled");
}

TEST(SemaphoreTest, CancelledWaitTakesNoPermit) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt({});
  auto sem = Semaphore::create(2);
  rt.block_on([&]() -> awaitable<void> {
    Permit a = co_await acquire_owned(sem);
    Permit b = co_await acquire_owned(sem);
    EXPECT_EQ(sem->available(), 0u);
    // Both permits are held, so the third request can only wait until the timer wins.
    auto r = co_await (acquire_owned(sem) || sleep_for(10ms));
    EXPECT_EQ(r.index(), 1u);
  }());
  // Both permits came back when the coroutine ended. A cancelled waiter left in the queue could
  // have taken one and left fewer than 2.
  EXPECT_EQ(sem->available(), 2u);
}

TEST(SemaphoreTest, PermitDroppedOnAnotherThreadWakesWaiterOnItsExecutor) {
  Runtime rt({});
  auto sem = Semaphore::create(1);
  std::thread::id io_thread;
  auto held = sem->try_acquire();
  ASSERT_TRUE(held.has_value());
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    held->release();
  });
  std::thread::id resumed_on = rt.block_on([&]() -> awaitable<std::thread::id> {
    io_thread = std::this_thread::get_id();
    Permit p = co_await acquire_owned(sem);
    co_return std::this_thread::get_id();
  }());
  releaser.join();
  // The release happens on the other thread, but the waiter must continue on the thread of its own
  // executor, not inside the release call.
  EXPECT_EQ(resumed_on, io_thread);
  EXPECT_EQ(sem->available(), 1u);
}

TEST(SemaphoreTest, PrivateBlockOnWaitsForPermitFromAnotherThread) {
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    held->release();
  });
  Permit p = block_on(acquire_owned(sem));
  releaser.join();
  EXPECT_EQ(p.units(), 1u);
  // The permit is still held here, so none is available although the first holder released its
  // own.
  EXPECT_EQ(sem->available(), 0u);
}

TEST(SemaphoreTest, ManyWaitersNeverExceedPermits) {
  Runtime rt({});
  auto sem = Semaphore::create(3);
  std::atomic<int> inside{0}, peak{0};
  rt.block_on([&]() -> awaitable<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 32; ++i) {
      tasks.push_back(spawn(rt.executor(),
                            [](std::shared_ptr<Semaphore> s, std::atomic<int>& in,
                               std::atomic<int>& top) -> awaitable<void> {
                              Permit p = co_await acquire_owned(s);
                              int now = ++in;
                              int seen = top.load();
                              // Raises the peak to this task's count. A failed exchange reloads
                              // the stored value into seen, so the loop ends once the peak is at
                              // least as high.
                              while (now > seen && !top.compare_exchange_weak(seen, now)) {
                              }
                              co_await sleep_for(1ms);
                              // The count drops before the permit is released at the end of the
                              // scope. In the other order a new holder could enter first and push
                              // the peak to 4.
                              --in;
                            }(sem, inside, peak)));
    }
    for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).has_value());
  }());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem->available(), 3u);
}

TEST(MutexTest, GuardsAreExclusive) {
  Runtime rt({});
  Mutex<int> counter(0);
  rt.block_on([&]() -> awaitable<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 16; ++i) {
      tasks.push_back(spawn(rt.executor(), [](Mutex<int>& m) -> awaitable<void> {
        for (int k = 0; k < 50; ++k) {
          auto g = co_await m.lock();
          int v = *g;
          // Gives the other tasks a turn between the read and the write. Without the lock they
          // would read the same value and lose updates, and the sum would fall short of 16 * 50 =
          // 800.
          co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
          *g = v + 1;
        }
      }(counter)));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(*co_await counter.lock(), 800);
  }());
}

TEST(OnceCellTest, InitialiserRunsOnceAndAgainAfterThrowing) {
  Runtime rt({});
  OnceCell<int> cell;
  std::atomic<int> runs{0};
  rt.block_on([&]() -> awaitable<void> {
    std::vector<JoinHandle<int>> tasks;
    for (int i = 0; i < 16; ++i) {
      tasks.push_back(
          spawn(rt.executor(), [](OnceCell<int>& c, std::atomic<int>& count) -> awaitable<int> {
            auto v = co_await c.get_or_init([&count]() -> awaitable<int> {
              return [](std::atomic<int>& n) -> awaitable<int> {
                ++n;
                // Keeps the first initialiser busy while the other tasks arrive, so they have to
                // wait for its result instead of finding a full cell.
                co_await sleep_for(10ms);
                co_return 42;
              }(count);
            });
            co_return v.get();
          }(cell, runs)));
    }
    for (auto& t : tasks) EXPECT_EQ(*co_await t.join(), 42);
  }());
  EXPECT_EQ(runs.load(), 1);

  OnceCell<std::string> flaky;
  int attempts = 0;
  auto init = [&attempts]() -> awaitable<std::string> {
    return [](int& n) -> awaitable<std::string> {
      ++n;
      if (n == 1) throw std::runtime_error("first fails");
      co_return std::string("ok");
    }(attempts);
  };
  EXPECT_THROW(block_on(flaky.get_or_init(init)), std::runtime_error);
  // A failed initialiser leaves the cell empty, so the next call runs it again and the attempts
  // reach 2.
  EXPECT_EQ(flaky.get(), nullptr);
  EXPECT_EQ(block_on(flaky.get_or_init(init)).get(), "ok");
  EXPECT_EQ(attempts, 2);
}

TEST(RunBlockingTest, ValueOrJoinErrorAndResumesOnCallerExecutor) {
  Runtime rt({.blocking_threads = 1});
  auto [value, same_thread] = rt.block_on([&]() -> awaitable<std::pair<int, bool>> {
    auto before = std::this_thread::get_id();
    auto r = co_await run_blocking(rt.blocking_pool(), [&] {
      EXPECT_NE(std::this_thread::get_id(), before);
      return 5;
    });
    // Runs after the blocking work is done and shows that the coroutine is back on the thread
    // where it started.
    co_return std::pair{*r, std::this_thread::get_id() == before};
  }());
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(same_thread);

  // The exception thrown on the pool thread comes back as a JoinError carrying its message, even
  // when the caller waits outside the Runtime's executor.
  auto failed = block_on(
      run_blocking(rt.blocking_pool(), []() -> int { throw std::logic_error("bad work"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "task panicked: bad work");
}

}  // namespace
}  // namespace plovrek::utils::async
