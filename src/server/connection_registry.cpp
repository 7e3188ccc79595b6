/*
 * Keeps weak references to the running connections under a mutex so that a drain or a forced close
 * can reach them, while a task tracker counts their registrations for wait_empty(). add() hands
 * out a Registration whose destructor takes the map entry away and wakes the coroutines parked in
 * wait_fewer_than(). Connections and waiters are called after the mutex is released.
 */
#include "server/connection_registry.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace plovrek::server {

ConnectionRegistry::Registration::~Registration() {
  // A moved-from Registration holds a null registry_, so the id is removed once. This body runs
  // before token_ is destroyed, so the map entry goes before the tracker counts the task as ended.
  if (registry_) registry_->remove(id_);
}

ConnectionRegistry::Registration ConnectionRegistry::add(
    const std::shared_ptr<Connection>& connection) {
  bool drain_now = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++next_id_;
    connections_.emplace(id, connection);
    drain_now = draining_;
  }
  // The flag was read under the lock that covered the insert, so a connection racing with
  // drain_all() is either in its snapshot or told here.
  if (drain_now) connection->begin_drain();
  return Registration(shared_from_this(), id, tracker_->track());
}

void ConnectionRegistry::remove(std::uint64_t id) {
  std::vector<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
    // Every removal wakes all waiters; each checks its own count again and queues anew if it is
    // still too high.
    waiters.swap(removal_waiters_);
  }
  for (auto& w : waiters) w->try_send(boost::system::error_code{});
}

namespace {
template <class F>
void for_each_live(std::vector<std::shared_ptr<Connection>> live, F f) {
  for (auto& c : live) f(*c);
}
}  // namespace

void ConnectionRegistry::drain_all() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (auto& [id, weak] : connections_) {
      // A connection already destroyed but not yet unregistered is skipped.
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for_each_live(std::move(live), [](Connection& c) { c.begin_drain(); });
}

void ConnectionRegistry::close_all() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (auto& [id, weak] : connections_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for_each_live(std::move(live), [](Connection& c) { c.force_close(); });
}

boost::asio::awaitable<void> ConnectionRegistry::wait_empty() { co_await tracker_->wait_idle(); }

bool ConnectionRegistry::fewer_than(std::size_t count) const {
  std::lock_guard lock(mutex_);
  return connections_.size() < count;
}

boost::asio::awaitable<void> ConnectionRegistry::wait_fewer_than(std::size_t count) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A buffered wake-up is not lost when the removal comes before the wait starts.
    auto wakeup = std::make_shared<Wakeup>(executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (connections_.size() < count) break;
      removal_waiters_.push_back(wakeup);
    }
    auto [ec] = co_await wakeup->async_receive(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mutex_);
      // After a removal the list no longer holds this entry; the erase matters when the wait was
      // cancelled.
      std::erase(removal_waiters_, wakeup);
    }
    if (ec) break;  // cancelled
  }
}

}  // namespace plovrek::server
