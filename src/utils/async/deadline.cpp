#include "utils/async/deadline.hpp"

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "utils/async/runtime.hpp"
#include "utils/log_span.hpp"

namespace plovrek::utils::async {

namespace asio = boost::asio;

namespace detail {

bool runs_serially(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    return true;
  }
  if (const auto* spans = executor.target<log::SpanExecutor>()) {
    return runs_serially(spans->inner());
  }
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (&context == current_worker()) return true;
  // Asio has no public query for it: the scheduler of an io_context made with a concurrency hint
  // of 1, or of a pool of one thread, promises to be run by one thread.
  return asio::has_service<asio::detail::scheduler>(context) &&
         asio::use_service<asio::detail::scheduler>(context).concurrency_hint() == 1;
}

DeadlineState::DeadlineState(asio::any_io_executor executor)
    : executor_(std::move(executor)), timer_(executor_) {}

std::uint64_t DeadlineState::begin(std::chrono::steady_clock::time_point due) {
  std::lock_guard lock(mutex_);
  ++operation_;
  running_ = true;
  cut_ = false;
  due_ = due;
  if (!waiting_ || timer_.expiry() > due) {
    timer_.expires_at(due);
    wait();
  }
  return operation_;
}

bool DeadlineState::end() {
  std::lock_guard lock(mutex_);
  running_ = false;
  signal_.slot().clear();
  return cut_;
}

void DeadlineState::cut(std::uint64_t operation) {
  std::lock_guard lock(mutex_);
  if (running_ && operation_ == operation) cut_locked();
}

void DeadlineState::close() {
  std::lock_guard lock(mutex_);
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
  std::lock_guard lock(mutex_);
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
    : caller_(std::move(executor)),
      serial_(detail::runs_serially(caller_)),
      state_(std::make_shared<detail::DeadlineState>(
          serial_ ? caller_ : asio::any_io_executor(asio::make_strand(caller_)))) {}

Deadline::~Deadline() { state_->close(); }

}  // namespace plovrek::utils::async
