#include "server/http_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <thread>

#include "server/http/http1_session.hpp"
#include "server/http/protocol_detection.hpp"
#include "server/http2/session.hpp"
#include "server/log.hpp"
#include "utils/log.hpp"

namespace plovrek::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// An accept error (out of descriptors and the like) is retried after this pause.
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);
// A lease the budget refused is asked for again after this pause, or when a connection closes:
// the requests that hold the budget end without waking the listener.
constexpr auto kBudgetRetryPause = std::chrono::milliseconds(200);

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
                                     std::shared_ptr<TaskTracker> background,
                                     utils::DescriptorBudget& budget) {
  const auto protocol = co_await pending->detect();
  if (!protocol) co_return;  // the client left, the head time-out passed, or the drain began
  const auto head_deadline = pending->head_deadline();
  auto socket = std::move(pending->socket());
  auto received = std::move(pending->buffer());
  pending.reset();
  if (*protocol == http::Protocol::Http2) {
    co_await serve_with(
        std::make_shared<http2::Http2Session>(std::move(socket), std::move(received),
                                              std::move(router), std::move(background), budget),
        std::move(registration), *registry);
  } else {
    co_await serve_with(std::make_shared<http::Http1Session>(
                            std::move(socket), std::move(received), std::move(router),
                            std::move(background), budget, head_deadline),
                        std::move(registration), *registry);
  }
}

// The task of one connection, which holds the lease of its socket: the sessions close the socket
// before they end. It is spawned detached, where an escaping exception would end the process:
// whatever one connection throws ends that connection alone (its socket closes with the session
// that owns it).
asio::awaitable<void> serve_connection(std::shared_ptr<http::PendingConnection> pending,
                                       ConnectionRegistry::Registration registration,
                                       std::shared_ptr<ConnectionRegistry> registry,
                                       std::shared_ptr<const Router> router,
                                       std::shared_ptr<TaskTracker> background,
                                       utils::DescriptorBudget& budget,
                                       utils::DescriptorBudget::Lease lease) {
  [[maybe_unused]] const auto held = std::move(lease);
  try {
    co_await serve_detected(std::move(pending), std::move(registration), std::move(registry),
                            std::move(router), std::move(background), budget);
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Connection ended by an error: {}", e.what()));
  } catch (...) {
    kLog.error("Connection ended by an error");
  }
}

}  // namespace

namespace {

// The listener moved onto `executor`, whose io_context then watches it.
tcp::acceptor moved_to(tcp::acceptor acceptor, const asio::any_io_executor& executor) {
  if (!acceptor.is_open()) return tcp::acceptor(executor);
  boost::system::error_code ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) return acceptor;
  const auto handle = acceptor.release(ec);
  if (ec) return acceptor;
  return tcp::acceptor(executor, protocol, handle);
}

}  // namespace

// With workers the listener is watched by an io_context of its own, run by one thread: a worker
// busy with a request (a large body parsed, a long computation) would otherwise hold up every new
// connection, whichever worker it is dealt to. Accepting costs a wake-up of this thread and then
// of the connection's worker.
class HttpServer::AcceptThread {
 public:
  AcceptThread() = default;
  AcceptThread(const AcceptThread&) = delete;
  AcceptThread& operator=(const AcceptThread&) = delete;
  ~AcceptThread() {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs the context on the thread until finish().
  void start() {
    work_.emplace(asio::make_work_guard(context_));
    thread_ = std::thread([this] { context_.run(); });
  }
  // Lets the context run out of work, once the accept loop has ended, and joins the thread,
  // which then has nothing left to run.
  void finish() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // One thread runs it.
  asio::io_context context_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

std::shared_ptr<HttpServer> HttpServer::create(tcp::acceptor acceptor,
                                               std::shared_ptr<const Router> router,
                                               std::shared_ptr<TaskTracker> background_tasks,
                                               utils::DescriptorBudget& budget,
                                               std::vector<asio::any_io_executor> workers) {
  auto accept_thread = workers.empty() ? nullptr : std::make_unique<AcceptThread>();
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(acceptor), std::move(router),
                                                    std::move(background_tasks), budget,
                                                    std::move(workers), std::move(accept_thread)));
}

HttpServer::HttpServer(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                       std::shared_ptr<TaskTracker> background_tasks,
                       utils::DescriptorBudget& budget, std::vector<asio::any_io_executor> workers,
                       std::unique_ptr<AcceptThread> accept_thread)
    : accept_thread_(std::move(accept_thread)),
      serial_(accept_thread_ ? accept_thread_->executor() : acceptor.get_executor()),
      acceptor_(accept_thread_ ? moved_to(std::move(acceptor), serial_) : std::move(acceptor)),
      retry_timer_(serial_),
      router_(std::move(router)),
      background_(std::move(background_tasks)),
      registry_(ConnectionRegistry::create()),
      budget_(budget),
      // Each connection may hold an upstream socket while it is served.
      max_connections_(std::max<std::size_t>(1, budget.total() / 2)),
      workers_(std::move(workers)) {
  boost::system::error_code ec;
  endpoint_ = acceptor_.local_endpoint(ec);
  acceptor_.non_blocking(true, ec);
  worker_loads_.reserve(workers_.size());
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    worker_loads_.push_back(std::make_shared<std::atomic<std::size_t>>(0));
  }
}

HttpServer::~HttpServer() = default;

asio::awaitable<void> HttpServer::run() {
  // The server outlives its run: the accept thread is joined here, never by its own last owner.
  auto self = shared_from_this();
  if (accept_thread_) accept_thread_->start();
  co_await asio::co_spawn(serial_, accept_loop(), asio::use_awaitable);
  if (accept_thread_) accept_thread_->finish();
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
  // The socket's lease is taken before the accept, so that no socket is ever accepted without
  // one; it is held only across the try, not while the listener waits.
  auto lease = budget_.try_acquire();
  if (!lease) {
    co_await pause_for_budget();
    co_return;
  }
  // The worker is chosen when a connection is there to take, so that it sees the load as it is
  // then: chosen before the wait, it would count the connection just accepted, and under light
  // traffic new connections would go to another worker each time instead of the warm one. The
  // listener does not block: a try that finds nothing waits for readiness and tries again with
  // a fresh choice. The wait re-arms the listener's readiness, so a connection that came between
  // the try and the wait is reported too. The socket is made on the connection's executor, whose
  // io_context watches it from the accept on.
  Placement placement = next_connection_placement();
  const asio::any_io_executor& connection_executor = placement.executor;
  tcp::socket socket(connection_executor);
  boost::system::error_code ec;
  acceptor_.accept(socket, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    lease.release();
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
                                  background_, budget_, std::move(lease)),
                 [load = std::move(placement.load)](const std::exception_ptr&) {
                   if (load) load->fetch_sub(1, std::memory_order_relaxed);
                 });
}

asio::awaitable<void> HttpServer::pause_for_budget() {
  if (pause_warnings_.admit(std::chrono::steady_clock::now())) {
    kLog.warn("Descriptor budget exhausted; accepting paused until descriptors are returned",
              {{"budget", std::to_string(budget_.total())},
               {"in_use", std::to_string(budget_.in_use())},
               {"connections", std::to_string(registry_->size())}});
  }
  retry_timer_.expires_after(kBudgetRetryPause);
  co_await (registry_->wait_fewer_than(registry_->size()) ||
            retry_timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// The worker with the fewest open connections, the first of equals. Under light traffic new
// connections keep going to the same few workers, whose threads and caches are warm, instead of
// waking a sleeping one each time; under load they spread evenly.
HttpServer::Placement HttpServer::next_connection_placement() {
  // Without connection workers the acceptor's worker serves them.
  if (workers_.empty()) return {acceptor_.get_executor(), nullptr};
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
  // Without a run in progress the accept thread runs nothing, and what is posted to it goes with
  // the server: a weak reference, so that it keeps no server alive.
  asio::post(serial_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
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
