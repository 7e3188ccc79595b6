#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/http_client/connection.hpp"
#include "models/http_client/url.hpp"

namespace plovrek::models::http_client::detail {

// What one worker keeps for its exchanges: idle kept-alive connections per origin, recent name
// resolutions and the TLS settings. Used only on the worker's thread, so it has no locks.
class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  // Idle connections kept per origin, and how long one may stay idle before it is dropped.
  static constexpr std::size_t kMaxIdlePerOrigin = 64;
  static constexpr Clock::duration kMaxIdle = std::chrono::seconds(60);
  // An idle connection taken after this long is first checked for bytes or an end of stream
  // that came while it idled (upstreams do that when they give up on an idle connection).
  static constexpr Clock::duration kQuietCheckAfter = std::chrono::milliseconds(250);
  // How long a name resolution is reused, as curl's DNS cache.
  static constexpr Clock::duration kResolutionLifetime = std::chrono::seconds(60);

  explicit WorkerPool(boost::asio::any_io_executor executor);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // The most recently used idle connection to `origin` that has not been idle too long and has
  // heard nothing from its upstream meanwhile (others are dropped on the way), or nothing.
  std::unique_ptr<Connection> take(const Origin& origin);
  // Keeps a connection whose last answer was read to its end and that stays open.
  void give_back(std::unique_ptr<Connection> connection);

  // The addresses `host` resolved to for `port` less than a resolution lifetime ago.
  const std::vector<boost::asio::ip::tcp::endpoint>* resolved(const std::string& host,
                                                              std::uint16_t port);
  void remember(const std::string& host, std::uint16_t port,
                std::vector<boost::asio::ip::tcp::endpoint> endpoints);

  // Made at the first https exchange.
  boost::asio::ssl::context& tls();

 private:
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

  boost::asio::any_io_executor executor_;
  // Upstreams are few: a list searched in order beats a hash of the origin per exchange.
  std::vector<Idle> idle_;
  std::vector<Resolution> resolutions_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace plovrek::models::http_client::detail
