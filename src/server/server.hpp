#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/schema/auth.hpp"
#include "error/chain.hpp"
#include "error/error.hpp"
#include "server/app_state.hpp"
#include "server/http_server.hpp"
#include "server/task_tracker.hpp"

namespace plovrek::server {

// Turns a host and port into the socket addresses to try, in order.
using Resolver = std::function<boost::asio::awaitable<
    std::expected<std::vector<boost::asio::ip::tcp::endpoint>, error::IoError>>(
    std::string host, std::uint16_t port)>;

// The system resolver: an IP literal gives exactly that address, a name its looked-up addresses.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, error::IoError>>
resolve_system(std::string host, std::uint16_t port);

// Binds one listening socket to the first address that takes it; the last failure is reported,
// an address already in use as "Port {} is already in use. ...".
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::acceptor, error::IoError>> bind_listener(
    std::string host, std::uint16_t port);
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::acceptor, error::IoError>> bind_listener(
    std::string host, std::uint16_t port, Resolver resolve);

// SIGINT and SIGTERM, installed for as long as this object lives, so that a second signal during
// the drain is caught too (and does not kill the process). Not thread-safe; use from one task.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(boost::asio::any_io_executor executor);
  // Completes at the next signal: true. A handler that could not be installed counts as the
  // first signal. False when cancelled.
  boost::asio::awaitable<bool> next();

 private:
  boost::asio::signal_set set_;
  bool install_failed_ = false;
};

// Completes when the process should begin its graceful shutdown (first SIGINT or SIGTERM).
boost::asio::awaitable<void> shutdown_signal();

// How long shutdown waits for background tasks that outlive their requests.
inline constexpr auto kBackgroundTaskGrace = std::chrono::seconds(10);

// Serves until the first signal, then drains: `on_drain` runs as the drain begins; a second
// signal, or the drain deadline (http::client_timeouts().drain_deadline), closes the connections
// still open. Then waits up to kBackgroundTaskGrace for the background tasks.
boost::asio::awaitable<void> serve_until_shutdown(std::shared_ptr<HttpServer> server,
                                                  std::shared_ptr<TaskTracker> background,
                                                  ShutdownSignals& signals,
                                                  std::function<void()> on_drain = {});

// Serves until `stop` completes, then drains (with the same deadline) and waits for the
// background tasks as serve_until_shutdown does; no signal is waited for. The server of
// `serve --stats`, which the dashboard stops.
boost::asio::awaitable<void> serve_until_stopped(std::shared_ptr<HttpServer> server,
                                                 std::shared_ptr<TaskTracker> background,
                                                 boost::asio::awaitable<void> stop,
                                                 std::function<void()> on_drain = {});

// The serving road of `serve`: router (an authentication problem fails here), listener, "Starting
// HTTP server on {host}:{port}", serving until SIGINT or SIGTERM, the drain, the wait for
// background tasks, then the usage flush task's final flush when persistence is enabled (which
// also writes every user as the drain begins).
boost::asio::awaitable<error::CliResult> start_server_with_state_and_auth(
    AppState state, std::optional<config::schema::AuthConfig> auth, std::string host,
    std::uint16_t port);

}  // namespace plovrek::server
