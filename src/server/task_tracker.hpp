#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace plovrek::server {

// Counts running tasks so that shutdown can wait for them: connection tasks, and background
// tasks that outlive the request that started them (stream forwarding, accounting updates).
class TaskTracker : public std::enable_shared_from_this<TaskTracker> {
 public:
  // Held by a task for as long as it runs; releasing the last one wakes the waiters.
  class Token {
   public:
    Token() = default;
    explicit Token(std::shared_ptr<TaskTracker> tracker) : tracker_(std::move(tracker)) {}
    Token(Token&&) noexcept = default;
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        tracker_ = std::move(other.tracker_);
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }
    void release();

   private:
    std::shared_ptr<TaskTracker> tracker_;
  };

  static std::shared_ptr<TaskTracker> create() {
    return std::shared_ptr<TaskTracker>(new TaskTracker());
  }

  Token track();
  std::size_t active() const;

  // Completes when no task is tracked. With a limit, gives up after it; the result says whether
  // the tracker became idle.
  boost::asio::awaitable<bool> wait_idle(
      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

 private:
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  TaskTracker() = default;
  void untrack();

  mutable std::mutex mutex_;
  std::size_t active_ = 0;
  std::vector<std::shared_ptr<Wakeup>> waiters_;
};

namespace detail {
boost::asio::awaitable<void> contained(boost::asio::awaitable<void> task, const char* what);
}  // namespace detail

// Starts `task` on `executor` without waiting for it. A detached task has nobody to take its
// exception (Asio drops it unseen), so one that escapes is logged once as "`what` failed" and
// goes no further. `what` is a literal.
template <class Executor>
void spawn_detached(const Executor& executor, boost::asio::awaitable<void> task, const char* what) {
  boost::asio::co_spawn(executor, detail::contained(std::move(task), what), boost::asio::detached);
}

}  // namespace plovrek::server
