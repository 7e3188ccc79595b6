#include "server/http_server.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/http/http1_session.hpp"
#include "server/http/protocol_detection.hpp"
#include "server/http2/session.hpp"
#include "utils/log.hpp"

namespace plovrek::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

inline const utils::log::Logger kLog{"plovrek::server"};

// An accept error (out of descriptors and the like) is retried after this pause.
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);

// Serves a connection whose protocol is known. The session is registered before the pending
// entry is released, so a drain that begins in between reaches one of them.
template <class Session>
asio::awaitable<void> serve_with(std::shared_ptr<Session> session,
                                 ConnectionRegistry::Registration pending_registration,
                                 ConnectionRegistry& registry) {
  auto registration = registry.add(session);
  { auto released = std::move(pending_registration); }
  co_await session->run();
}

// Reads the first bytes to tell HTTP/2 with prior knowledge from HTTP/1.1, then serves the
// connection with that protocol; the bytes already read go to it. The connection is in the
// registry throughout, so the drain also reaches one whose protocol is not known yet.
asio::awaitable<void> serve_detected(std::shared_ptr<http::PendingConnection> pending,
                                     ConnectionRegistry::Registration registration,
                                     std::shared_ptr<ConnectionRegistry> registry,
                                     std::shared_ptr<const Router> router,
                                     std::shared_ptr<TaskTracker> background) {
  const auto protocol = co_await pending->detect();
  if (!protocol) co_return;  // the client left, the head time-out passed, or the drain began
  const auto head_deadline = pending->head_deadline();
  auto socket = std::move(pending->socket());
  auto received = std::move(pending->buffer());
  pending.reset();
  if (*protocol == http::Protocol::Http2) {
    co_await serve_with(
        std::make_shared<http2::Http2Session>(std::move(socket), std::move(received),
                                              std::move(router), std::move(background)),
        std::move(registration), *registry);
  } else {
    co_await serve_with(std::make_shared<http::Http1Session>(std::move(socket), std::move(received),
                                                             std::move(router),
                                                             std::move(background), head_deadline),
                        std::move(registration), *registry);
  }
}

// The task of one connection. It is spawned detached, where an escaping exception would end the
// process: whatever one connection throws ends that connection alone (its socket closes with
// the session that owns it).
asio::awaitable<void> serve_connection(std::shared_ptr<http::PendingConnection> pending,
                                       ConnectionRegistry::Registration registration,
                                       std::shared_ptr<ConnectionRegistry> registry,
                                       std::shared_ptr<const Router> router,
                                       std::shared_ptr<TaskTracker> background) {
  try {
    co_await serve_detected(std::move(pending), std::move(registration), std::move(registry),
                            std::move(router), std::move(background));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Connection ended by an error: {}", e.what()));
  } catch (...) {
    kLog.error("Connection ended by an error");
  }
}

}  // namespace

std::size_t connection_cap_for_descriptor_limit() {
  // Descriptors the process holds besides client connections and their upstream sockets: the
  // standard streams, the listener, databases, logs, model files, the run time's own.
  constexpr rlim_t kReserved = 64;
  constexpr rlim_t kAtMost = rlim_t{1} << 20;
  rlimit limit{};
  rlim_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    descriptors = limit.rlim_cur == RLIM_INFINITY ? kAtMost : limit.rlim_cur;
  }
  descriptors = std::min(descriptors, kAtMost);
  if (descriptors <= kReserved + 2) return 1;
  // Half of the rest: each client connection may hold an upstream socket while it is served.
  return static_cast<std::size_t>((descriptors - kReserved) / 2);
}

namespace {

// With workers, the listener is moved to the first: a new connection then wakes that worker's
// thread alone, and under light traffic (when it is dealt there too) is served where it was
// accepted, instead of waking an io thread that hands it on.
tcp::acceptor on_first_worker(tcp::acceptor acceptor,
                              const std::vector<asio::any_io_executor>& workers) {
  if (workers.empty() || !acceptor.is_open()) return acceptor;
  boost::system::error_code ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) return acceptor;
  const auto handle = acceptor.release(ec);
  if (ec) return acceptor;
  return tcp::acceptor(workers.front(), protocol, handle);
}

}  // namespace

std::shared_ptr<HttpServer> HttpServer::create(tcp::acceptor acceptor,
                                               std::shared_ptr<const Router> router,
                                               std::shared_ptr<TaskTracker> background_tasks,
                                               std::size_t max_connections,
                                               std::vector<asio::any_io_executor> workers) {
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(acceptor), std::move(router),
                                                    std::move(background_tasks), max_connections,
                                                    std::move(workers)));
}

HttpServer::HttpServer(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                       std::shared_ptr<TaskTracker> background_tasks, std::size_t max_connections,
                       std::vector<asio::any_io_executor> workers)
    : serial_(workers.empty() ? asio::any_io_executor(asio::make_strand(acceptor.get_executor()))
                              : workers.front()),
      acceptor_(on_first_worker(std::move(acceptor), workers)),
      retry_timer_(serial_),
      router_(std::move(router)),
      background_(std::move(background_tasks)),
      registry_(ConnectionRegistry::create()),
      max_connections_(std::max<std::size_t>(1, max_connections)),
      workers_(std::move(workers)) {
  boost::system::error_code ec;
  endpoint_ = acceptor_.local_endpoint(ec);
  acceptor_.non_blocking(true, ec);
  worker_loads_.reserve(workers_.size());
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    worker_loads_.push_back(std::make_shared<std::atomic<std::size_t>>(0));
  }
}

asio::awaitable<void> HttpServer::run() {
  co_await asio::co_spawn(serial_, accept_loop(), asio::use_awaitable);
  co_await registry_->wait_empty();
}

asio::awaitable<void> HttpServer::accept_loop() {
  auto self = shared_from_this();
  while (!stopping_) {
    bool failed = false;
    try {
      co_await accept_one();
    } catch (const std::exception& e) {
      kLog.error(fmt::format("Failed to start a connection: {}", e.what()));
      failed = true;
    }
    if (failed && !stopping_) {
      retry_timer_.expires_after(kAcceptRetryPause);
      co_await retry_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  boost::system::error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<void> HttpServer::accept_one() {
  if (!registry_->fewer_than(max_connections_)) {
    if (pause_warnings_.admit(std::chrono::steady_clock::now())) {
      kLog.warn(fmt::format("Connection limit of {} reached; accepting paused until one closes",
                            max_connections_),
                {{"limit", std::to_string(max_connections_)}});
    }
    retry_timer_.expires_after(kAcceptRetryPause);
    co_await (registry_->wait_fewer_than(max_connections_) ||
              retry_timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return;
  }
  // The worker is chosen when a connection is there to take, so that it sees the load as it is
  // then: chosen before the wait, it would count the connection just accepted, and under light
  // traffic new connections would go to another worker each time instead of the warm one. The
  // listener does not block: a try that finds nothing waits for readiness and tries again with
  // a fresh choice. The wait re-arms the listener's readiness, so a connection that came between
  // the try and the wait is reported too.
  Placement placement = next_connection_placement();
  const asio::any_io_executor& connection_executor = placement.executor;
  tcp::socket socket(connection_executor);
  boost::system::error_code ec;
  acceptor_.accept(socket, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    auto [wait_ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
    if (stopping_ || !wait_ec) co_return;
    ec = wait_ec;
  }
  if (stopping_) co_return;
  if (ec) {
    kLog.warn(fmt::format("Failed to accept connection: {}", ec.message()),
              {{"error", ec.message()}});
    retry_timer_.expires_after(kAcceptRetryPause);
    co_await retry_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  boost::system::error_code opt_ec;
  // Server-sent events must leave as they are written.
  socket.set_option(tcp::no_delay(true), opt_ec);
  auto pending = std::make_shared<http::PendingConnection>(std::move(socket));
  auto registration = registry_->add(pending);
  if (placement.load) placement.load->fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(connection_executor,
                 serve_connection(std::move(pending), std::move(registration), registry_, router_,
                                  background_),
                 [load = std::move(placement.load)](const std::exception_ptr&) {
                   if (load) load->fetch_sub(1, std::memory_order_relaxed);
                 });
}

// The worker with the fewest open connections, the first of equals. Under light traffic new
// connections keep going to the same few workers, whose threads and caches are warm, instead of
// waking a sleeping one each time; under load they spread evenly.
HttpServer::Placement HttpServer::next_connection_placement() {
  if (workers_.empty()) return {asio::make_strand(acceptor_.get_executor()), nullptr};
  std::size_t best = 0;
  std::size_t best_load = worker_loads_[0]->load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < worker_loads_.size() && best_load > 0; ++i) {
    const std::size_t load = worker_loads_[i]->load(std::memory_order_relaxed);
    if (load < best_load) {
      best = i;
      best_load = load;
    }
  }
  return {workers_[best], worker_loads_[best]};
}

void HttpServer::stop_accepting() {
  asio::post(serial_, [self = shared_from_this()] {
    self->stopping_ = true;
    boost::system::error_code ec;
    self->acceptor_.cancel(ec);
    self->retry_timer_.cancel();
  });
}

void HttpServer::begin_shutdown() {
  stop_accepting();
  registry_->drain_all();
}

void HttpServer::close_connections() {
  stop_accepting();
  registry_->close_all();
}

}  // namespace plovrek::server
