#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/async/join_error.hpp"
#include "utils/async/wait_handler.hpp"

namespace plovrek::utils::async {

namespace detail {

// What a task and its handle share. Both live on the task's worker, so nothing here is locked.
template <class T>
struct TaskState {
  using Outcome = std::expected<T, JoinError>;

  explicit TaskState(boost::asio::any_io_executor e) : executor(std::move(e)) {}

  void finish(Outcome outcome) {
    result.emplace(std::move(outcome));
    std::optional<WaitHandler> waiter;
    waiter.swap(joiner);
    if (waiter) resume_later(std::move(*waiter));
  }

  boost::asio::any_io_executor executor;
  boost::asio::cancellation_signal cancel;
  bool aborted = false;
  std::optional<Outcome> result;
  std::optional<WaitHandler> joiner;
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->finish({});
    } else {
      T value = co_await std::move(task);
      state->finish(std::move(value));
    }
  } catch (...) {
    state->finish(std::unexpected(state->aborted
                                      ? JoinError::cancelled()
                                      : JoinError::from_exception(std::current_exception())));
  }
}

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task, which runs to its end anyway.
template <class T>
class JoinHandle {
 public:
  using Outcome = std::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool is_finished() const { return state_->result.has_value(); }

  // Waits for the task's value, or the JoinError of a task that threw or was aborted. Call once.
  // Cancelling the wait (operation_aborted) leaves the task running.
  boost::asio::awaitable<Outcome> join() {
    namespace asio = boost::asio;
    auto state = state_;
    // The initiation is a named object: g++ 12 destroys some temporaries of a co_await
    // expression twice.
    auto initiation = [state](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (state->result) {
        detail::resume_later(detail::WaitHandler(std::move(handler)));
        return;
      }
      if (slot.is_connected()) {
        std::weak_ptr<detail::TaskState<T>> weak = state;
        slot.assign([weak](asio::cancellation_type type) {
          if (type == asio::cancellation_type::none) return;
          auto s = weak.lock();
          if (!s) return;
          std::optional<detail::WaitHandler> waiter;
          waiter.swap(s->joiner);
          if (waiter) detail::resume_later(std::move(*waiter), asio::error::operation_aborted);
        });
      }
      state->joiner.emplace(std::move(handler));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
    co_return std::move(*state->result);
  }

  // Emits terminal cancellation into the task; its join then gives "task was cancelled" unless
  // the task had already produced its value.
  void abort() {
    auto state = state_;
    state->aborted = true;
    boost::asio::post(state->executor,
                      [state] { state->cancel.emit(boost::asio::cancellation_type::terminal); });
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `executor`, the calling worker's, where its handle is used too. It gets no
// cancellation from the caller; only `abort` on its handle cancels it. It keeps the caller's log
// spans when `executor` carries them.
template <class Executor, class T>
JoinHandle<T> spawn(const Executor& executor, boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  asio::any_io_executor on(executor);
  auto state = std::make_shared<detail::TaskState<T>>(on);
  // The completion handler keeps the state, and with it the cancellation signal, alive until
  // the coroutine's frame has let go of the slot.
  asio::co_spawn(
      on, detail::run_task<T>(state, std::move(task)),
      asio::bind_cancellation_slot(state->cancel.slot(), [state](const std::exception_ptr&) {}));
  return JoinHandle<T>(state);
}

}  // namespace plovrek::utils::async
