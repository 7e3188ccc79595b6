/*
 * Ends an awaited operation early, at its due time or when its caller is cancelled, through one
 * shared cancellation signal. Each begin pairs with an end, and the number begin returns ties a
 * caller's cut to that operation. No lock guards the state, so calls must stay on its executor.
 */
#include "utils/async/deadline.hpp"

#include <boost/asio/post.hpp>

namespace plovrek::utils::async {

namespace asio = boost::asio;

namespace detail {

DeadlineState::DeadlineState(asio::any_io_executor executor)
    : executor_(std::move(executor)), timer_(executor_) {}

std::uint64_t DeadlineState::begin(std::chrono::steady_clock::time_point due) {
  ++operation_;
  running_ = true;
  cut_ = false;
  due_ = due;
  // With a wait ending at 10 s and a new due time of 30 s, the timer is left alone; on_timer then
  // waits the remaining 20 s.
  if (!waiting_ || timer_.expiry() > due) {
    timer_.expires_at(due);
    wait();
  }
  return operation_;
}

bool DeadlineState::end() {
  running_ = false;
  signal_.slot().clear();
  return cut_;
}

void DeadlineState::cut(std::uint64_t operation) {
  // A posted cut can arrive after its operation ended or the next began; the number keeps it off
  // the newer one.
  if (running_ && operation_ == operation) cut_locked();
}

void DeadlineState::close() {
  running_ = false;
  waiting_ = false;
  timer_.cancel();
}

void DeadlineState::wait() {
  waiting_ = true;
  timer_.async_wait([self = shared_from_this(), wait = ++wait_](boost::system::error_code ec) {
    self->on_timer(ec, wait);
  });
}

void DeadlineState::on_timer(boost::system::error_code ec, std::uint64_t wait) {
  if (ec) return;  // superseded by an earlier due time, or closed
  // Resetting the expiry cannot recall a completion already queued as successful, so the number
  // filters it out.
  if (wait != wait_) return;
  waiting_ = false;
  if (!running_) return;
  if (std::chrono::steady_clock::now() < due_) {
    // Set for an earlier operation of the exchange: wait on for this one.
    timer_.expires_at(due_);
    this->wait();
    return;
  }
  cut_locked();
}

void DeadlineState::cut_locked() {
  // Timer and caller may both cut one operation; only the first emits.
  if (cut_) return;
  cut_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

CallerCancellation::CallerCancellation(asio::cancellation_slot caller,
                                       std::shared_ptr<DeadlineState> state,
                                       std::uint64_t operation)
    : caller_(caller) {
  if (!caller_.is_connected()) return;
  caller_.assign([state = std::move(state), operation](asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    asio::post(state->executor(), [state, operation] { state->cut(operation); });
  });
}

CallerCancellation::~CallerCancellation() {
  if (caller_.is_connected()) caller_.clear();
}

}  // namespace detail

Deadline::Deadline(asio::any_io_executor executor)
    : state_(std::make_shared<detail::DeadlineState>(std::move(executor))) {}

Deadline::~Deadline() { state_->close(); }

}  // namespace plovrek::utils::async
