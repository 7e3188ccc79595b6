#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace plovrek::utils::async {

// `timeout_ms` from now on the monotonic clock; a deadline beyond the clock's range is the
// clock's last point, which never comes.
inline std::chrono::steady_clock::time_point deadline_after(std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout_ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(timeout_ms);
}

namespace detail {

// The timer and the cancellation signal of a Deadline, on the worker of `executor()` with every
// operation awaited under it. An operation that has ended clears its handler from the slot, so
// a later cut never reaches it.
class DeadlineState : public std::enable_shared_from_this<DeadlineState> {
 public:
  explicit DeadlineState(boost::asio::any_io_executor executor);

  const boost::asio::any_io_executor& executor() const { return executor_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // An operation is about to start under `due`; returns its number. The timer is restarted only
  // when its running wait would come later than `due`; an earlier wait renews itself on firing.
  std::uint64_t begin(std::chrono::steady_clock::time_point due);
  // The operation has finished; whether it was cut short before.
  bool end();
  // Cuts operation `operation` short, if it is still running. On executor().
  void cut(std::uint64_t operation);
  // The holder is gone: no operation runs any more and the timer stops.
  void close();

 private:
  void wait();
  void on_timer(boost::system::error_code ec, std::uint64_t wait);
  void cut_locked();

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  boost::asio::cancellation_signal signal_;
  std::chrono::steady_clock::time_point due_{};
  std::uint64_t operation_ = 0;
  std::uint64_t wait_ = 0;  // the number of the timer's current wait
  bool waiting_ = false;
  bool running_ = false;
  bool cut_ = false;
};

// Carries the awaiting coroutine's cancellation to the deadline while an operation runs: it cuts
// the operation short as the deadline would. Posted to the deadline's executor with the state
// held, never a pointer into state that an ending operation frees.
class CallerCancellation {
 public:
  CallerCancellation(boost::asio::cancellation_slot caller, std::shared_ptr<DeadlineState> state,
                     std::uint64_t operation);
  ~CallerCancellation();
  CallerCancellation(const CallerCancellation&) = delete;
  CallerCancellation& operator=(const CallerCancellation&) = delete;

 private:
  boost::asio::cancellation_slot caller_;
};

// What Deadline::run hands to the function that starts an operation, and the operation's value.
using SlotToken = boost::asio::cancellation_slot_binder<boost::asio::use_awaitable_t<>,
                                                        boost::asio::cancellation_slot>;
template <class Awaitable>
struct AwaitedValue;
template <class T, class Executor>
struct AwaitedValue<boost::asio::awaitable<T, Executor>> {
  using type = T;
};
template <class Start>
using StartedValue = typename AwaitedValue<std::invoke_result_t<Start&, SlotToken>>::type;

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> operation) {
  T value = co_await std::move(operation);
  co_return std::optional<T>(std::move(value));
}

}  // namespace detail

// The deadline of one exchange: one timer, set when an operation starts, that cuts the
// operation short through a cancellation signal bound to it (terminal cancellation). The next
// operation of the same exchange (the next chunk of a stream) re-arms the same timer for its own
// due time. The awaiting coroutine's own cancellation cuts the operation short the same way.
//
// The timer and the operation run on the worker of the coroutines that await `run`, whose
// executor is the one given here.
class Deadline {
 public:
  explicit Deadline(boost::asio::any_io_executor executor);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Whether this deadline was made for coroutines on `executor`.
  bool serves(const boost::asio::any_io_executor& executor) const {
    return state_->executor() == executor;
  }
  // Where the operations awaited under the deadline run.
  const boost::asio::any_io_executor& executor() const { return state_->executor(); }

  // Awaits the operation `start(token)` starts, with `token` a use_awaitable token bound to the
  // deadline's cancellation slot, until `due`. The value when the operation finished first, or
  // when it finished after the cancellation with a real answer (`is_answer`) rather than its
  // report of being cancelled; empty when it was cut short. An exception of the operation is
  // rethrown unless the deadline came first.
  template <class Start, class IsAnswer>
  boost::asio::awaitable<std::optional<detail::StartedValue<Start>>> run(
      std::chrono::steady_clock::time_point due, Start start, IsAnswer is_answer) {
    namespace asio = boost::asio;
    using Operation = std::invoke_result_t<Start&, detail::SlotToken>;
    using T = detail::StartedValue<Start>;
    std::shared_ptr<detail::DeadlineState> state = state_;
    asio::cancellation_state caller_state = co_await asio::this_coro::cancellation_state;
    const std::uint64_t operation = state->begin(due);
    std::optional<T> value;
    std::exception_ptr error;
    {
      detail::CallerCancellation forward(caller_state.slot(), state, operation);
      auto token = asio::bind_cancellation_slot(state->slot(), asio::use_awaitable);
      try {
        Operation started = start(token);
        value.emplace(co_await std::move(started));
      } catch (...) {
        error = std::current_exception();
      }
    }
    const bool cut = state->end();
    if (error) {
      if (cut) co_return std::nullopt;
      std::rethrow_exception(error);
    }
    if (!cut || is_answer(*value)) co_return std::move(value);
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<detail::DeadlineState> state_;
};

// Awaits `operation` until `deadline` under a Deadline of its own; the operation runs as a
// coroutine of its own on the caller's executor, so that the deadline's cancellation reaches
// whatever it awaits. The value, or empty, as Deadline::run gives them.
template <class T, class IsAnswer>
boost::asio::awaitable<std::optional<T>> with_deadline(
    boost::asio::awaitable<T> operation, std::chrono::steady_clock::time_point deadline,
    IsAnswer is_answer) {
  namespace asio = boost::asio;
  Deadline timer(co_await asio::this_coro::executor);
  // Spawned as an optional: a spawned coroutine's value must be default-constructible.
  auto wrapped = detail::as_optional(std::move(operation));
  auto start = [&wrapped, &timer](auto token) {
    return asio::co_spawn(timer.executor(), std::move(wrapped), std::move(token));
  };
  auto answered = [&is_answer](const std::optional<T>& value) { return is_answer(*value); };
  auto run = timer.run(deadline, std::move(start), std::move(answered));
  std::optional<std::optional<T>> outcome = co_await std::move(run);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

}  // namespace plovrek::utils::async
