#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "server/connection_registry.hpp"
#include "server/router.hpp"
#include "server/task_tracker.hpp"
#include "utils/descriptor_budget.hpp"
#include "utils/log_throttle.hpp"

namespace plovrek::server {

// Serves a router on a bound listener: one task per accepted connection until shutdown begins.
// With workers, the listener accepts on a thread of its own, so that no request's work delays a
// new connection, and deals each connection to the worker with the fewest open ones, which serves
// it alone; without, the listener's worker accepts and serves every connection. After shutdown
// begins no connection is accepted and the open ones
// drain.
//
// Every connection holds a lease of the descriptor budget for its socket, and every request in
// flight one for the upstream socket it may open (see http/request_lease.hpp). Accepting pauses
// while client connections hold half the budget, or when the budget refuses the lease of the
// next one, until one closes: new clients wait in the listen backlog instead of taking
// descriptors that the requests of the open ones need.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // `budget` outlives the server and its connections.
  static std::shared_ptr<HttpServer> create(
      boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
      std::shared_ptr<TaskTracker> background_tasks,
      utils::DescriptorBudget& budget = utils::DescriptorBudget::process(),
      std::vector<boost::asio::any_io_executor> workers = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts until begin_shutdown, then completes once every connection task has ended.
  boost::asio::awaitable<void> run();

  // Stops accepting and drains: idle connections close at once, the others after their answers.
  // Thread-safe and idempotent.
  void begin_shutdown();
  // Closes every open connection now (and stops accepting). Thread-safe.
  void close_connections();

  boost::asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }
  std::size_t open_connections() const { return registry_->size(); }
  // The most client connections served at once: half the budget.
  std::size_t max_connections() const { return max_connections_; }

 private:
  class AcceptThread;

  HttpServer(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
             std::shared_ptr<TaskTracker> background_tasks, utils::DescriptorBudget& budget,
             std::vector<boost::asio::any_io_executor> workers,
             std::unique_ptr<AcceptThread> accept_thread);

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

  // Pauses accepting while the budget has no room for the next connection's lease.
  boost::asio::awaitable<void> pause_for_budget();

  // With workers: the listener's own io_context, and the thread that runs it while run() runs.
  // Declared first: the listener and the timer on it go before it.
  std::unique_ptr<AcceptThread> accept_thread_;
  // Runs the accept loop and what stops it: the accept thread's io_context, or the listener's
  // worker without connection workers.
  boost::asio::any_io_executor serial_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  boost::asio::steady_timer retry_timer_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<TaskTracker> background_;
  std::shared_ptr<ConnectionRegistry> registry_;
  utils::DescriptorBudget& budget_;
  std::size_t max_connections_;
  std::vector<boost::asio::any_io_executor> workers_;
  // Per worker, its open connections: a connection's end lowers it on the worker's thread.
  std::vector<std::shared_ptr<std::atomic<std::size_t>>> worker_loads_;
  bool stopping_ = false;
  // One warning a second at most, however often a close lets one more in.
  utils::log::LogThrottle pause_warnings_;
};

}  // namespace plovrek::server
