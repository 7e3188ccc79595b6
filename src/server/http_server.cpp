#include "server/http_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/http/http1_session.hpp"
#include "utils/log.hpp"

namespace plovrek::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

inline const utils::log::Logger kLog{"plovrek::server"};

// An accept error (out of descriptors and the like) is retried after this pause.
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);

asio::awaitable<void> serve_connection(
    std::shared_ptr<http::Http1Session> session,
    [[maybe_unused]] ConnectionRegistry::Registration registration) {
  co_await session->run();
}

}  // namespace

std::shared_ptr<HttpServer> HttpServer::create(tcp::acceptor acceptor,
                                               std::shared_ptr<const Router> router,
                                               std::shared_ptr<TaskTracker> background_tasks) {
  return std::shared_ptr<HttpServer>(
      new HttpServer(std::move(acceptor), std::move(router), std::move(background_tasks)));
}

HttpServer::HttpServer(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                       std::shared_ptr<TaskTracker> background_tasks)
    : strand_(asio::make_strand(acceptor.get_executor())),
      acceptor_(std::move(acceptor)),
      retry_timer_(strand_),
      router_(std::move(router)),
      background_(std::move(background_tasks)),
      registry_(ConnectionRegistry::create()) {
  boost::system::error_code ec;
  endpoint_ = acceptor_.local_endpoint(ec);
}

asio::awaitable<void> HttpServer::run() {
  co_await asio::co_spawn(strand_, accept_loop(), asio::use_awaitable);
  co_await registry_->wait_empty();
}

asio::awaitable<void> HttpServer::accept_loop() {
  auto self = shared_from_this();
  while (!stopping_) {
    asio::any_io_executor connection_strand = asio::make_strand(acceptor_.get_executor());
    auto [ec, socket] =
        co_await acceptor_.async_accept(connection_strand, asio::as_tuple(asio::use_awaitable));
    if (stopping_) break;
    if (ec) {
      kLog.warn(fmt::format("Failed to accept connection: {}", ec.message()),
                {{"error", ec.message()}});
      retry_timer_.expires_after(kAcceptRetryPause);
      co_await retry_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code opt_ec;
    // Server-sent events must leave as they are written.
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto session = std::make_shared<http::Http1Session>(
        std::move(socket), boost::beast::flat_buffer(), router_, background_);
    auto registration = registry_->add(session);
    asio::co_spawn(connection_strand, serve_connection(session, std::move(registration)),
                   asio::detached);
  }
  boost::system::error_code ec;
  acceptor_.close(ec);
}

void HttpServer::stop_accepting() {
  asio::post(strand_, [self = shared_from_this()] {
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
