#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/async/wait_handler.hpp"

namespace plovrek::utils::async {

class Semaphore;

// Units taken from a semaphore; given back when the permit is destroyed, on whatever thread that
// happens. Holds its own reference to the semaphore, so it can be moved into work elsewhere.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  std::size_t units() const { return units_; }
  // Gives the units back now; the permit is empty afterwards.
  void release();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<Semaphore> semaphore, std::size_t units)
      : semaphore_(std::move(semaphore)), units_(units) {}
  std::shared_ptr<Semaphore> semaphore_;
  std::size_t units_ = 0;
};

// A counting semaphore with a fixed number of permits, fair (first come, first served): a waiter
// that needs more units than are free holds back everyone behind it. Needs no executor to be
// built; waiters resume on their own executors.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits);

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t available() const;

  // Takes `units` at once when they are free and nobody waits before us.
  std::optional<Permit> try_acquire(std::size_t units = 1);

  // Waits for `units`. Cancelled through the operation's cancellation slot while waiting, it takes
  // nothing and fails with operation_aborted.
  boost::asio::awaitable<Permit> acquire(std::size_t units = 1);

 private:
  struct Waiter {
    std::size_t units = 0;
    detail::WaitHandler handler;
    std::optional<Permit> granted;
    bool queued = false;
  };

  explicit Semaphore(std::size_t permits) : capacity_(permits), available_(permits) {}
  void give_back(std::size_t units);
  void enqueue(std::shared_ptr<Waiter> waiter, detail::WaitHandler handler);
  void cancel(const std::shared_ptr<Waiter>& waiter);

  friend class Permit;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t available_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// One owned permit of a shared semaphore.
inline boost::asio::awaitable<Permit> acquire_owned(std::shared_ptr<Semaphore> semaphore) {
  co_return co_await semaphore->acquire(1);
}

}  // namespace plovrek::utils::async
