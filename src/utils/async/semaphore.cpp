#include "utils/async/semaphore.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

namespace plovrek::utils::async {

namespace asio = boost::asio;

Permit::Permit(Permit&& other) noexcept
    : semaphore_(std::move(other.semaphore_)), units_(std::exchange(other.units_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::move(other.semaphore_);
    units_ = std::exchange(other.units_, 0);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  if (semaphore_ && units_ > 0) semaphore_->give_back(units_);
  semaphore_.reset();
  units_ = 0;
}

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  // One allocation for the semaphore and its count; the constructor stays private.
  struct Made : Semaphore {
    explicit Made(std::size_t n) : Semaphore(n) {}
  };
  return std::make_shared<Made>(permits);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::optional<Permit> Semaphore::try_acquire(std::size_t units) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || available_ < units) return std::nullopt;
  available_ -= units;
  return Permit(shared_from_this(), units);
}

void Semaphore::give_back(std::size_t units) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    available_ += units;
    while (!waiters_.empty() && waiters_.front()->units <= available_) {
      auto waiter = std::move(waiters_.front());
      waiters_.pop_front();
      available_ -= waiter->units;
      waiter->queued = false;
      woken.push_back(std::move(waiter));
    }
  }
  // Permits are made outside the lock: a permit dropped later re-enters give_back.
  for (auto& waiter : woken) {
    waiter->granted.emplace(Permit(shared_from_this(), waiter->units));
    detail::resume_later(std::move(waiter->handler));
  }
}

void Semaphore::enqueue(std::shared_ptr<Waiter> waiter, detail::WaitHandler handler) {
  {
    std::unique_lock lock(mutex_);
    if (waiters_.empty() && available_ >= waiter->units) {
      available_ -= waiter->units;
      lock.unlock();
      waiter->granted.emplace(Permit(shared_from_this(), waiter->units));
      detail::resume_later(std::move(handler));
      return;
    }
    waiter->handler = std::move(handler);
    waiter->queued = true;
    waiters_.push_back(waiter);
  }
}

void Semaphore::cancel(const std::shared_ptr<Waiter>& waiter) {
  detail::WaitHandler handler;
  bool front_removed = false;
  {
    std::lock_guard lock(mutex_);
    if (!waiter->queued) return;  // already granted: the permit reaches the caller, who drops it
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it == waiters_.end()) return;
    front_removed = it == waiters_.begin();
    waiters_.erase(it);
    waiter->queued = false;
    handler = std::move(waiter->handler);
  }
  detail::resume_later(std::move(handler), asio::error::operation_aborted);
  // A large waiter at the head may have held back smaller ones that fit now.
  if (front_removed) give_back(0);
}

asio::awaitable<Permit> Semaphore::acquire(std::size_t units) {
  if (auto permit = try_acquire(units)) co_return std::move(*permit);
  auto self = shared_from_this();
  auto waiter = std::make_shared<Waiter>();
  waiter->units = units;
  // The initiation is a named object: g++ 12 destroys some temporaries of a co_await expression
  // twice.
  auto initiation = [self, waiter](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<Semaphore> weak = self;
      slot.assign([weak, waiter](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto sem = weak.lock()) sem->cancel(waiter);
      });
    }
    self->enqueue(waiter, detail::WaitHandler(std::move(handler)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      initiation, asio::use_awaitable);
  // Granted: the permit was made for us (also when a cancellation arrived too late to stop it;
  // a caller that no longer wants it drops it, which gives it back).
  co_return std::move(*waiter->granted);
}

}  // namespace plovrek::utils::async
