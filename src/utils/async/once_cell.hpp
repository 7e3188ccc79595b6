#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <utility>

#include "utils/async/mutex.hpp"

namespace plovrek::utils::async {

// A value set once. `get_or_init` runs one initialiser at a time while later callers wait
// without blocking a thread; the first initialiser that returns sets the value for good. An
// initialiser that throws leaves the cell empty and the exception goes to its caller; the next
// caller runs its own initialiser.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // `init` is a callable returning `awaitable<T>`.
  template <class Init>
  boost::asio::awaitable<std::reference_wrapper<const T>> get_or_init(Init init) {
    if (const T* v = get()) co_return std::cref(*v);
    auto guard = co_await init_lock_.lock();
    if (const T* v = get()) co_return std::cref(*v);
    T value = co_await init();
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    co_return std::cref(*value_);
  }

 private:
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
  Mutex<bool> init_lock_;
};

}  // namespace plovrek::utils::async
