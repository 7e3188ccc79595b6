#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "utils/async/semaphore.hpp"

namespace plovrek::utils::async {

// An asynchronous mutex around a value: waiting for it suspends the task, not the thread.
// Lockers are served in arrival order.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Mutex;
    Guard(Permit permit, T* value) : permit_(std::move(permit)), value_(value) {}
    Permit permit_;
    T* value_;
  };

  Mutex() : semaphore_(Semaphore::create(1)) {}
  explicit Mutex(T value) : semaphore_(Semaphore::create(1)), value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    Permit permit = co_await semaphore_->acquire(1);
    co_return Guard(std::move(permit), &value_);
  }

 private:
  std::shared_ptr<Semaphore> semaphore_;
  T value_{};
};

}  // namespace plovrek::utils::async
