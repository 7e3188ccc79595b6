#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "utils/async/semaphore.hpp"

namespace plovrek::utils::async {

// An asynchronous reader-writer lock around a value. Readers share it, a writer has it alone;
// requests are served in arrival order, so a waiting writer holds back readers that come after it.
template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(Permit permit, const T* value) : permit_(std::move(permit)), value_(value) {}
    Permit permit_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(Permit permit, T* value) : permit_(std::move(permit)), value_(value) {}
    Permit permit_;
    T* value_;
  };

  RwLock() : semaphore_(Semaphore::create(kMaxReaders)) {}
  explicit RwLock(T value) : semaphore_(Semaphore::create(kMaxReaders)), value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() {
    Permit permit = co_await semaphore_->acquire(1);
    co_return ReadGuard(std::move(permit), &value_);
  }

  boost::asio::awaitable<WriteGuard> write() {
    Permit permit = co_await semaphore_->acquire(kMaxReaders);
    co_return WriteGuard(std::move(permit), &value_);
  }

 private:
  // A writer takes every unit; a reader takes one.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;
  std::shared_ptr<Semaphore> semaphore_;
  T value_{};
};

}  // namespace plovrek::utils::async
