#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "server/task_tracker.hpp"

namespace plovrek::server {

// One live client connection, whatever its protocol, as the drain sees it. Both calls may come
// from another worker's thread (the drain runs on the home worker); implementations post them
// onto the connection's own worker.
class Connection {
 public:
  virtual ~Connection() = default;
  // Stop taking requests: close at once when idle, else after the requests in progress.
  virtual void begin_drain() = 0;
  // Close now, abandoning whatever is in progress.
  virtual void force_close() = 0;
};

// The live connections of one server run.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  // Held by the connection task for as long as it runs.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<ConnectionRegistry> registry, std::uint64_t id,
                 TaskTracker::Token token)
        : registry_(std::move(registry)), id_(id), token_(std::move(token)) {}
    Registration(Registration&& other) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    ~Registration();

   private:
    std::shared_ptr<ConnectionRegistry> registry_;
    std::uint64_t id_ = 0;
    TaskTracker::Token token_;
  };

  static std::shared_ptr<ConnectionRegistry> create() {
    return std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry());
  }

  // Registers a connection; when the drain has begun, the connection is told at once.
  Registration add(const std::shared_ptr<Connection>& connection);

  void drain_all();
  void close_all();
  std::size_t size() const { return tracker_->active(); }

  // Completes when every registered connection task has ended.
  boost::asio::awaitable<void> wait_empty();

  // Whether fewer than `count` connections are registered.
  bool fewer_than(std::size_t count) const;
  // Completes once fewer than `count` connections are registered (at once when they are), or
  // when cancelled.
  boost::asio::awaitable<void> wait_fewer_than(std::size_t count);

 private:
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  ConnectionRegistry() : tracker_(TaskTracker::create()) {}
  void remove(std::uint64_t id);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  std::uint64_t next_id_ = 0;
  bool draining_ = false;
  std::shared_ptr<TaskTracker> tracker_;
  // Woken by every removal.
  std::vector<std::shared_ptr<Wakeup>> removal_waiters_;
};

}  // namespace plovrek::server
