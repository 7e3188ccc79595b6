/*
 * Binds the listening socket and runs the HTTP server through a graceful shutdown. Serving is
 * raced against a coroutine that waits for a signal, or for a caller's stop, and then begins the
 * drain; when the server's run ends, the race cancels that coroutine. A second signal or the drain
 * deadline closes the connections that remain. After serving, background tasks get a grace period,
 * and the usage flush task is shut down last. The start function ties these steps together and
 * returns early when the router or the listener cannot be built.
 */
#include "server/server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "server/app_router.hpp"
#include "server/http/timeouts.hpp"
#include "server/log.hpp"
#include "usage/flush.hpp"
#include "utils/async/runtime.hpp"
#include "utils/descriptor_budget.hpp"
#include "utils/log.hpp"

namespace plovrek::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::expected<std::vector<tcp::endpoint>, error::IoError>> resolve_system(
    std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // The port is passed as a number, so no service name is looked up, and as_tuple hands back the
  // error instead of throwing it.
  auto [ec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(error::IoError::from(ec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

asio::awaitable<std::expected<tcp::acceptor, error::IoError>> bind_listener(std::string host,
                                                                            std::uint16_t port) {
  co_return co_await bind_listener(std::move(host), port, resolve_system);
}

// Takes the resolver as an argument, so the choice among endpoints does not depend on the system's
// name lookup.
asio::awaitable<std::expected<tcp::acceptor, error::IoError>> bind_listener(std::string host,
                                                                            std::uint16_t port,
                                                                            Resolver resolve) {
  auto endpoints = co_await resolve(host, port);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

  auto executor = co_await asio::this_coro::executor;
  std::optional<boost::system::error_code> last_error;
  for (const auto& endpoint : *endpoints) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only while ec is clear, so the first failure of an endpoint is the one kept.
    // The option lets a restarted server bind while old connections linger in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
    // The acceptor closes as it leaves scope; a later endpoint's error replaces this one, so the
    // last failure is what gets reported.
    last_error = ec;
  }
  // No error at this point means the loop never ran: the resolver succeeded with an empty list.
  if (!last_error)
    co_return std::unexpected(error::IoError::other("could not resolve to any address"));
  if (*last_error == asio::error::address_in_use) {
    co_return std::unexpected(error::IoError{
        std::error_code(*last_error),
        fmt::format("Port {} is already in use. Stop the other process or pick a different port "
                    "(set --port or PLOVREK_PORT).",
                    port)});
  }
  co_return std::unexpected(error::IoError::from(*last_error));
}

// A handler that cannot be installed does not throw; it is logged and remembered for next(), and
// the other signal is still tried.
ShutdownSignals::ShutdownSignals(asio::any_io_executor executor) : set_(std::move(executor)) {
  boost::system::error_code ec;
  set_.add(SIGINT, ec);
  if (ec) {
    kLog.warn("Failed to install Ctrl+C handler", {{"error", ec.message()}});
    install_failed_ = true;
  }
  set_.add(SIGTERM, ec);
  if (ec) {
    kLog.warn("Failed to install SIGTERM handler", {{"error", ec.message()}});
    install_failed_ = true;
  }
}

asio::awaitable<bool> ShutdownSignals::next() {
  // A failed installation counts as one signal, so the first wait returns at once and shutdown
  // begins. Clearing the flag makes later calls wait for real signals.
  if (install_failed_) {
    install_failed_ = false;
    co_return true;
  }
  auto [ec, signal] = co_await set_.async_wait(asio::as_tuple(asio::use_awaitable));
  // False means the wait failed or was cancelled, which is how callers tell the end of serving
  // from a signal.
  co_return !ec;
}

asio::awaitable<void> shutdown_signal() {
  ShutdownSignals signals(co_await asio::this_coro::executor);
  co_await signals.next();
  kLog.info("Shutdown signal received, starting graceful shutdown");
}

namespace {

// The hook runs once the shutdown has begun. It may be empty, and calling an empty std::function
// would throw.
void start_drain(HttpServer& server, const std::function<void()>& on_drain) {
  server.begin_shutdown();
  if (on_drain) on_drain();
}

// Waits out the drain deadline; true when it passed (false when the wait was cancelled).
asio::awaitable<bool> drain_deadline_passed() {
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              http::client_timeouts().drain_deadline);
  auto [ec] = co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void cut_drain(HttpServer& server) {
  kLog.warn("Drain deadline passed, closing the remaining connections",
            {{"deadline_ms", std::to_string(http::client_timeouts().drain_deadline.count())}});
  server.close_connections();
}

// Never completes by itself: the caller cancels it once serving has ended.
asio::awaitable<void> drain_on_signals(std::shared_ptr<HttpServer> server, ShutdownSignals& signals,
                                       std::function<void()> on_drain) {
  bool signalled = co_await signals.next();
  if (signalled) {
    kLog.info("Shutdown signal received, starting graceful shutdown");
    start_drain(*server, on_drain);
    // The first to finish cancels the other. Index 0 holds a second signal (true) or a cancelled
    // wait (false); index 1 holds whether the deadline passed.
    auto first = co_await (signals.next() || drain_deadline_passed());
    if (first.index() == 0) {
      signalled = std::get<0>(first);
    } else if (std::get<1>(first)) {
      cut_drain(*server);
      // Signals are still awaited after the cut, because returning would end the race with
      // server->run().
      signalled = co_await signals.next();
    } else {
      signalled = false;  // cancelled: serving has ended
    }
  }
  // Each further signal closes the connections again, until a cancelled wait returns false.
  while (signalled) {
    kLog.warn("Second shutdown signal received, closing open connections");
    server->close_connections();
    signalled = co_await signals.next();
  }
}

// Never completes by itself either: once `stop` has completed the drain runs until serving ends,
// cut at its deadline.
asio::awaitable<void> drain_on_stop(std::shared_ptr<HttpServer> server, asio::awaitable<void> stop,
                                    std::function<void()> on_drain) {
  co_await std::move(stop);
  start_drain(*server, on_drain);
  const bool passed = co_await drain_deadline_passed();
  if (!passed) co_return;
  cut_drain(*server);
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  // Returning after the cut would win the race in serve_until_stopped and cancel server->run()
  // before it had finished. A timer at the largest time point waits until it is cancelled instead.
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Tasks that outlast the grace period are counted in a warning but not cancelled here, and
// shutdown goes on. A null tracker means there is nothing to wait for.
asio::awaitable<void> wait_for_background(std::shared_ptr<TaskTracker> background) {
  if (!background) co_return;
  // (Not inside a condition with &&: g++ 12 miscompiles co_await in short-circuit operands.)
  bool idle = co_await background->wait_idle(kBackgroundTaskGrace);
  if (!idle) {
    kLog.warn("Background tasks still running after the shutdown grace period",
              {{"tasks", std::to_string(background->active())}});
  }
}

}  // namespace

// The signals object is held by reference and must outlive this coroutine.
asio::awaitable<void> serve_until_shutdown(std::shared_ptr<HttpServer> server,
                                           std::shared_ptr<TaskTracker> background,
                                           ShutdownSignals& signals,
                                           std::function<void()> on_drain) {
  // Serving ends only once the drain is over; the signal wait is then cancelled, so nothing is
  // left to keep the run time alive.
  co_await (server->run() || drain_on_signals(server, signals, std::move(on_drain)));
  co_await wait_for_background(std::move(background));
}

asio::awaitable<void> serve_until_stopped(std::shared_ptr<HttpServer> server,
                                          std::shared_ptr<TaskTracker> background,
                                          asio::awaitable<void> stop,
                                          std::function<void()> on_drain) {
  co_await (server->run() || drain_on_stop(server, std::move(stop), std::move(on_drain)));
  co_await wait_for_background(std::move(background));
}

asio::awaitable<error::CliResult> start_server_with_state_and_auth(
    AppState state, std::optional<config::schema::AuthConfig> auth, std::string host,
    std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  // Both are taken before state is moved into the router below, because the flush task needs them
  // afterwards.
  auto persistence = state.usage_persistence;
  auto store = state.usage_store;

  auto router = app::build_router(std::move(state), auth);
  if (!router) co_return std::unexpected(std::move(router.error()));
  // The host is passed as a copy, since the start-up log line still reads it.
  auto acceptor = co_await bind_listener(host, port);
  if (!acceptor) co_return std::unexpected(error::ErrorChain(std::move(acceptor.error())));

  // The flush task starts once the router and the listener stand, so a failed start leaves no
  // task behind and nothing is flushed for a server that never served.
  std::optional<usage::FlushHandle> flush;
  if (persistence) {
    flush.emplace(usage::spawn_flush_task(executor, utils::async::blocking_pool(), store,
                                          persistence->db, persistence->flush_interval_seconds,
                                          persistence->daily_retention_days));
  }

  // Created ahead of serving: the signal set queues a signal that arrives before next() is
  // awaited.
  ShutdownSignals signals(executor);
  kLog.info(fmt::format("Starting HTTP server on {}:{}", host, port));
  auto background = TaskTracker::create();
  auto server =
      HttpServer::create(std::move(*acceptor), std::move(*router), background,
                         utils::DescriptorBudget::process(), utils::async::current_workers());
  // What was served before the drain is written as it begins: an orchestrator that kills the
  // process after its grace period loses only what the drain itself served.
  auto write_usage = [&flush] {
    // Without persistence there is no flush task, and the drain begins without a write.
    if (flush) flush->write_now();
  };
  // The coroutine starts when it is awaited below. It refers to signals and, through the hook, to
  // flush, both of which live in this frame until it is done.
  auto served = serve_until_shutdown(server, background, signals, write_usage);
  co_await std::move(served);

  // Comes after the drain and the background wait, so the flush task stays up while requests are
  // still being finished.
  if (flush) co_await flush->shutdown();
  co_return error::CliResult{};
}

}  // namespace plovrek::server
