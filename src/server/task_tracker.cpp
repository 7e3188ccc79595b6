/*
 * Keeps a locked count of running tasks and lets coroutines wait for it to reach zero. Each
 * tracked task holds a token that shares ownership of the tracker; the release that brings the
 * count to zero takes the whole waiter list and signals each channel on it.
 */
#include "server/task_tracker.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "server/log.hpp"
#include "utils/log.hpp"

namespace plovrek::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Building the message or logging it may itself throw; swallowing that keeps the handlers in
// contained() from letting a new exception out.
void log_contained(const char* what, const char* detail) noexcept {
  try {
    kLog.error(std::string(what) + " failed", {{"error", detail}});
  } catch (...) {
  }
}

}  // namespace

namespace detail {

asio::awaitable<void> contained(asio::awaitable<void> task, const char* what) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    log_contained(what, e.what());
  } catch (...) {
    log_contained(what, "unknown error");
  }
}

}  // namespace detail

// Dropping the pointer makes a second release do nothing, so the count falls once per token.
void TaskTracker::Token::release() {
  if (tracker_) {
    tracker_->untrack();
    tracker_.reset();
  }
}

TaskTracker::Token TaskTracker::track() {
  std::lock_guard lock(mutex_);
  ++active_;
  return Token(shared_from_this());
}

std::size_t TaskTracker::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void TaskTracker::untrack() {
  std::vector<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (--active_ == 0) waiters.swap(waiters_);
  }
  // A buffered wake-up is not lost when the waiter has not started waiting yet.
  for (auto& w : waiters) w->try_send(boost::system::error_code{});
}

asio::awaitable<bool> TaskTracker::wait_idle(
    std::optional<std::chrono::steady_clock::duration> limit) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                              : std::chrono::steady_clock::time_point::max();
  for (;;) {
    // A new channel each round, with room for one buffered wake-up.
    auto wakeup = std::make_shared<Wakeup>(executor, 1);
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock that registers the channel, so the last release cannot fall
      // between the two. A limit of zero ends the loop here on the first round.
      if (active_ == 0 || std::chrono::steady_clock::now() >= deadline) break;
      waiters_.push_back(wakeup);
    }
    if (limit) {
      // The deadline is absolute, so further rounds do not extend the limit.
      asio::steady_timer timer(executor, deadline);
      co_await (wakeup->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } else {
      co_await wakeup->async_receive(asio::as_tuple(asio::use_awaitable));
    }
    std::lock_guard lock(mutex_);
    // After a timeout the channel is still listed; after a wake-up untrack() has already swapped
    // it out and this removes nothing.
    std::erase(waiters_, wakeup);
  }
  co_return active() == 0;
}

}  // namespace plovrek::server
