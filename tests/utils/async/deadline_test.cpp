#include "utils/async/deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plovrek::utils::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kAnswer = 42;
constexpr int kCancelled = -1;  // an operation's report of its own cancellation

bool is_answer(int value) { return value != kCancelled; }

struct Behaviour {
  std::chrono::milliseconds delay{0};
  bool heeds_cancellation = true;  // else its wait runs on after the deadline's cancellation
  bool throws = false;
};

// Waits `delay`, then answers or throws; a cancelled wait reports kCancelled. `saw_cancel`
// records that the cancellation reached the wait.
asio::awaitable<int> operation(Behaviour behaviour, std::shared_ptr<std::atomic<bool>> saw_cancel) {
  asio::steady_timer timer(co_await asio::this_coro::executor, behaviour.delay);
  boost::system::error_code ec;
  if (behaviour.heeds_cancellation) {
    std::tie(ec) = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  } else {
    auto deaf = asio::bind_cancellation_slot(asio::cancellation_slot(),
                                             asio::as_tuple(asio::use_awaitable));
    std::tie(ec) = co_await timer.async_wait(deaf);
  }
  if (ec) {
    saw_cancel->store(true);
    co_return kCancelled;
  }
  if (behaviour.throws) throw std::runtime_error("operation failed");
  co_return kAnswer;
}

// The value of with_deadline as text: the number, "none", or "threw".
asio::awaitable<std::string> outcome_of(Behaviour behaviour, std::uint64_t timeout_ms,
                                        std::shared_ptr<std::atomic<bool>> saw_cancel) {
  try {
    auto op = operation(behaviour, std::move(saw_cancel));
    auto value = co_await with_deadline(std::move(op), deadline_after(timeout_ms), is_answer);
    co_return value ? std::to_string(*value) : "none";
  } catch (const std::runtime_error&) {
    co_return "threw";
  }
}

// Runs `task` on a worker of the kind named, waiting for its value on this thread: an io_context
// run by this thread, or a pool of one thread.
template <class T>
T run_on(const std::string& kind, asio::awaitable<T> task) {
  if (kind == "io_context") {
    asio::io_context io(1);
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
  }
  asio::thread_pool pool(1);
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

TEST(WithDeadlineTest, OutcomeByWhatCameFirst) {
  constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    Behaviour behaviour;
    std::uint64_t timeout_ms;
    std::string expected;
    bool cancelled;  // the deadline's cancellation reached the operation
  } cases[] = {
      {"finished first", {0ms}, 5000, "42", false},
      {"cut short", {5000ms}, 20, "none", true},
      {"answered after the cancellation", {150ms, false}, 10, "42", false},
      {"threw first", {0ms, true, true}, 5000, "threw", false},
      {"threw after the deadline", {150ms, false, true}, 10, "none", false},
      {"deadline beyond the clock", {30ms}, kNever, "42", false},
  };
  for (const std::string kind : {"io_context", "thread pool"}) {
    for (const auto& c : cases) {
      auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
      EXPECT_EQ(run_on(kind, outcome_of(c.behaviour, c.timeout_ms, saw_cancel)), c.expected)
          << kind << ": " << c.name;
      EXPECT_EQ(saw_cancel->load(), c.cancelled) << kind << ": " << c.name;
    }
  }
}

TEST(WithDeadlineTest, TheCallersCancellationCutsTheOperationShort) {
  auto task = [](std::shared_ptr<std::atomic<bool>> saw) -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    std::string outcome = "unfinished";
    asio::steady_timer finished(executor, 30s);  // the bound of the wait
    auto inner = outcome_of({60000ms}, 60000, saw);
    // Runs at once up to the operation's wait, so the cancellation finds it waiting.
    asio::co_spawn(
        executor, std::move(inner),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, std::string value) {
          outcome = std::move(value);
          finished.cancel();
        }));
    signal.emit(asio::cancellation_type::terminal);
    co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return outcome;
  };
  for (const std::string kind : {"io_context", "thread pool"}) {
    auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(run_on(kind, task(saw_cancel)), "none") << kind;
    EXPECT_TRUE(saw_cancel->load()) << kind;
  }
}

TEST(DeadlineTest, OneTimerServesEachOperationOfAnExchangeWithItsOwnDueTime) {
  auto exchange = []() -> asio::awaitable<std::vector<std::string>> {
    Deadline deadline(co_await asio::this_coro::executor);
    auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> outcomes;
    // Operations started one after the other, each with its own time-out.
    const struct {
      Behaviour behaviour;
      std::uint64_t timeout_ms;
    } steps[] = {
        {{0ms}, 300},     // leaves a wait due in 300 ms behind
        {{600ms}, 5000},  // outlives the first due time and is not cut for it
        {{5000ms}, 20},   // due before the wait still running for the second
        {{0ms}, 1000},    // the timer serves on after a cut
    };
    for (const auto& step : steps) {
      auto start = [&](auto token) {
        return asio::co_spawn(deadline.executor(), operation(step.behaviour, saw_cancel),
                              std::move(token));
      };
      auto run = deadline.run(deadline_after(step.timeout_ms), std::move(start), is_answer);
      std::optional<int> value = co_await std::move(run);
      outcomes.push_back(value ? std::to_string(*value) : "none");
    }
    co_return outcomes;
  };
  for (const std::string kind : {"io_context", "thread pool"}) {
    EXPECT_EQ(run_on(kind, exchange()), (std::vector<std::string>{"42", "42", "none", "42"}))
        << kind;
  }
}

}  // namespace
}  // namespace plovrek::utils::async
