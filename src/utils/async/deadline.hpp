#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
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

// The operation's value, and whether a cancellation had reached the operation by the time it
// produced it (then the value may be the operation's answer to being cancelled).
template <class T>
struct RaceEntry {
  std::optional<T> value;
  bool cancel_seen = false;
};

template <class T>
boost::asio::awaitable<RaceEntry<T>> observe(boost::asio::awaitable<T> operation) {
  RaceEntry<T> entry;
  entry.value.emplace(co_await std::move(operation));
  auto state = co_await boost::asio::this_coro::cancellation_state;
  entry.cancel_seen = state.cancelled() != boost::asio::cancellation_type::none;
  co_return entry;
}

}  // namespace detail

// Races `operation` against `deadline` and looks at both outcomes afterwards: the value when the
// operation finished first, or when it had finished by the time the deadline's cancellation
// reached it; empty when the deadline cut it short. `is_answer` tells whether a value produced
// after the cancellation arrived is a real answer (for example a success) rather than the
// operation's report of its own cancellation. Losing the race cancels the operation. An exception
// of the operation is rethrown unless the deadline came first.
namespace detail {

// The caller's cancellation of a race, carried to the race's strand: it brings the deadline
// forward, so the group cancels the operation. Touched only on the strand. (Asio's own
// forwarding into a co_spawn awaited from another executor posts a raw pointer into state that
// is freed when the race ends first.)
struct RaceCancel {
  boost::asio::steady_timer* timer = nullptr;
  bool cancelled = false;
};

// The race itself; runs on a strand so that the group's launch, its two completions and the
// resumption never overlap on a multi-threaded executor.
template <class T, class IsAnswer>
boost::asio::awaitable<std::optional<T>> race_deadline(
    boost::asio::awaitable<T> operation, std::chrono::steady_clock::time_point deadline,
    IsAnswer is_answer, std::shared_ptr<RaceCancel> cancel) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(
      executor, cancel->cancelled ? std::chrono::steady_clock::time_point::min() : deadline);
  cancel->timer = &timer;
  struct Forget {
    RaceCancel& cancel;
    ~Forget() { cancel.timer = nullptr; }
  } forget{*cancel};
  auto observed =
      asio::co_spawn(executor, detail::observe<T>(std::move(operation)), asio::deferred);
  auto wait = timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(observed), std::move(wait));
  // Named objects: g++ 12 destroys some temporaries of a co_await expression twice.
  asio::experimental::wait_for_one condition;
  auto outcome = co_await group.async_wait(condition, asio::use_awaitable);
  const bool deadline_first = std::get<0>(outcome)[0] == 1;
  std::exception_ptr error = std::get<1>(outcome);
  detail::RaceEntry<T> entry = std::move(std::get<2>(outcome));
  if (error) {
    if (deadline_first) co_return std::nullopt;
    std::rethrow_exception(error);
  }
  if (!entry.value) co_return std::nullopt;
  if (!deadline_first || !entry.cancel_seen || is_answer(*entry.value)) {
    co_return std::move(entry.value);
  }
  co_return std::nullopt;
}

}  // namespace detail

template <class T, class IsAnswer>
boost::asio::awaitable<std::optional<T>> with_deadline(
    boost::asio::awaitable<T> operation, std::chrono::steady_clock::time_point deadline,
    IsAnswer is_answer) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto cancel = std::make_shared<detail::RaceCancel>();
  asio::cancellation_state caller_state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller_slot = caller_state.slot();
  if (caller_slot.is_connected()) {
    caller_slot.assign([cancel, strand](asio::cancellation_type) {
      asio::post(strand, [cancel] {
        cancel->cancelled = true;
        if (cancel->timer != nullptr) cancel->timer->cancel();
      });
    });
  }
  struct Disconnect {
    asio::cancellation_slot slot;
    ~Disconnect() {
      if (slot.is_connected()) slot.clear();
    }
  } disconnect{caller_slot};
  auto race =
      detail::race_deadline<T>(std::move(operation), deadline, std::move(is_answer), cancel);
  // The race itself is not connected to the caller's cancellation: `cancel` carries it.
  auto spawned =
      asio::co_spawn(strand, std::move(race),
                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(spawned);
}

}  // namespace plovrek::utils::async
