#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "server/connection_registry.hpp"
#include "server/router.hpp"
#include "server/task_tracker.hpp"
#include "utils/log_throttle.hpp"

namespace plovrek::server {

// The most client connections served at once, from the process's descriptor limit: descriptors
// are kept for the process's own files (databases, logs, models) and one upstream socket per
// client connection, so that a full house of clients still leaves their requests room to run.
std::size_t connection_cap_for_descriptor_limit();

// Serves a router on a bound listener: one task per accepted connection until shutdown begins.
// With workers, the listener accepts on the first of them and deals each connection to the worker
// with the fewest open ones, which serves it alone; without, each connection runs on its own
// strand of the listener's executor. After shutdown
// begins then no connection is accepted and the open ones drain. With
// `max_connections` open, accepting pauses until one closes (new clients wait in the listen
// backlog instead of taking descriptors that every open connection needs).
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  static std::shared_ptr<HttpServer> create(
      boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
      std::shared_ptr<TaskTracker> background_tasks,
      std::size_t max_connections = connection_cap_for_descriptor_limit(),
      std::vector<boost::asio::any_io_executor> workers = {});

  // Accepts until begin_shutdown, then completes once every connection task has ended.
  boost::asio::awaitable<void> run();

  // Stops accepting and drains: idle connections close at once, the others after their answers.
  // Thread-safe and idempotent.
  void begin_shutdown();
  // Closes every open connection now (and stops accepting). Thread-safe.
  void close_connections();

  boost::asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }
  std::size_t open_connections() const { return registry_->size(); }

 private:
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
             std::shared_ptr<TaskTracker> background_tasks, std::size_t max_connections,
             std::vector<boost::asio::any_io_executor> workers);

  // Where the next connection is served, and the count of connections it is charged to (null
  // without workers).
  struct Placement {
    boost::asio::any_io_executor executor;
    std::shared_ptr<std::atomic<std::size_t>> load;
  };
  Placement next_connection_placement();

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> accept_one();
  void stop_accepting();

  // Runs the accept loop and what stops it one at a time: the first worker (one thread), or a
  // strand of the listener's executor without workers.
  boost::asio::any_io_executor serial_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  boost::asio::steady_timer retry_timer_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<TaskTracker> background_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::size_t max_connections_;
  std::vector<boost::asio::any_io_executor> workers_;
  // Per worker, its open connections: a connection's end lowers it on the worker's thread.
  std::vector<std::shared_ptr<std::atomic<std::size_t>>> worker_loads_;
  bool stopping_ = false;
  // One warning a second at most, however often a close lets one more in.
  utils::log::LogThrottle pause_warnings_;
};

}  // namespace plovrek::server
