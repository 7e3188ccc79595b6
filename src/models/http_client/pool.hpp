#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/http_client/connection.hpp"
#include "models/http_client/url.hpp"
#include "utils/descriptor_budget.hpp"

namespace plovrek::models::http_client::detail {

// The origins that wrote bytes nobody asked for, and until when, shared by the pools of every
// worker: an upstream that misbehaves towards one worker's connection does so towards the
// others' too. Looked at whenever a connection would be kept or taken; the count spares the
// lock while no origin is distrusted.
class OriginDistrust {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether `origin` became distrusted by this call (it was not already).
  bool add(const Origin& origin, Clock::time_point until);
  bool contains(const Origin& origin, Clock::time_point now) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Origin, Clock::time_point>> entries_;
  std::atomic<std::size_t> count_{0};
};

// What one worker keeps for its exchanges: idle kept-alive connections per origin, recent name
// resolutions and the TLS settings. Used only on the worker's thread, so it has no locks.
//
// An idle connection holds a lease of the descriptor budget; none is kept when the budget runs
// low, and all are closed when it runs out elsewhere. Each is closed after kMaxIdle idle, and at
// once when its upstream closes it or writes to it (a wait is armed on its socket), so that idle
// sockets neither sit in CLOSE-WAIT nor outlive their use. An origin whose upstream wrote bytes
// nobody asked for (a duplicate answer, stray data after an answer) is not trusted with kept
// connections by any worker's pool for kDistrust: such bytes would be read as the next
// request's answer.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  using Clock = std::chrono::steady_clock;
  // Idle connections kept per origin, and how long one may stay idle before it is closed.
  static constexpr std::size_t kMaxIdlePerOrigin = 64;
  static constexpr Clock::duration kMaxIdle = std::chrono::seconds(60);
  // How long an origin that wrote unasked bytes gets no kept connections.
  static constexpr Clock::duration kDistrust = std::chrono::seconds(60);
  // How long a name resolution is reused, as curl's DNS cache.
  static constexpr Clock::duration kResolutionLifetime = std::chrono::seconds(60);

  // `distrust` is shared with the other workers' pools; a pool of its own without it.
  // `max_idle` is kMaxIdle but in tests.
  static std::shared_ptr<WorkerPool> create(
      boost::asio::any_io_executor executor,
      utils::DescriptorBudget& budget = utils::DescriptorBudget::process(),
      std::shared_ptr<OriginDistrust> distrust = nullptr, Clock::duration max_idle = kMaxIdle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // The most recently used idle connection to `origin` that is proven clean: nothing has come
  // on it since its last answer, not a byte and not the end of the stream (one peek each; others
  // are closed on the way). Nothing when there is none.
  std::unique_ptr<Connection> take(const Origin& origin);
  // Keeps a connection whose last answer was read to its end and that stays open, unless its
  // origin is distrusted or the budget has no room.
  void give_back(std::unique_ptr<Connection> connection);
  // Marks `origin` as having written bytes nobody asked for: its idle connections are closed
  // and no pool keeps one for kDistrust.
  void distrust(const Origin& origin);
  // Closes every idle connection (the budget ran out).
  void close_idle();
  // The worker's io_context shuts down: idle connections are closed and the reaper ends, since
  // neither may touch the context after it is gone. The pool keeps no connection afterwards.
  void shut_down();

  std::size_t idle_count() const;

  // The addresses `host` resolved to for `port` less than a resolution lifetime ago.
  const std::vector<boost::asio::ip::tcp::endpoint>* resolved(const std::string& host,
                                                              std::uint16_t port);
  void remember(const std::string& host, std::uint16_t port,
                std::vector<boost::asio::ip::tcp::endpoint> endpoints);

  // Made at the first https exchange.
  boost::asio::ssl::context& tls();

 private:
  WorkerPool(boost::asio::any_io_executor executor, utils::DescriptorBudget& budget,
             std::shared_ptr<OriginDistrust> distrust, Clock::duration max_idle);

  struct Idle {
    Origin origin;
    std::vector<std::unique_ptr<Connection>> connections;  // the most recently used last
  };
  struct Resolution {
    std::string host;
    std::uint16_t port;
    Clock::time_point expiry;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  };

  Idle& idle_for(const Origin& origin);
  // Waits for the connection's socket to turn readable while it idles.
  void watch(Connection& connection);
  void on_readable(Connection* connection, std::uint64_t stay);
  // Closes what idled too long and sets the timer for the next one to.
  void reap();
  void schedule_reap();

  boost::asio::any_io_executor executor_;
  utils::DescriptorBudget& budget_;
  std::shared_ptr<OriginDistrust> distrust_;
  const Clock::duration max_idle_;
  std::uint64_t reclaimer_ = 0;
  std::optional<boost::asio::steady_timer> reaper_;  // none once shut down
  std::optional<Clock::time_point> reap_at_;
  std::uint64_t next_stay_ = 1;
  // Upstreams are few: a list searched in order beats a hash of the origin per exchange.
  std::vector<Idle> idle_;
  std::vector<Resolution> resolutions_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace plovrek::models::http_client::detail
