/*
 * Reads a new connection's first bytes until match_preface can name the protocol, leaving them in
 * buffer_ for the code that serves the connection next. detect() races that reading against the
 * head deadline, and a drain ends it by setting stopped_ and cancelling the socket.
 */
#include "server/http/protocol_detection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/timeouts.hpp"

namespace plovrek::server::http {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Protocol match_preface(std::string_view received) {
  const auto n = std::min(received.size(), kHttp2Preface.size());
  // Only the length both have is compared: "PRI" agrees over 3 bytes and needs more, while "PUT"
  // differs at its second byte and is Http1. Empty input needs more too.
  if (received.substr(0, n) != kHttp2Preface.substr(0, n)) return Protocol::Http1;
  return n == kHttp2Preface.size() ? Protocol::Http2 : Protocol::NeedMore;
}

PendingConnection::PendingConnection(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      head_deadline_(std::chrono::steady_clock::now() + client_timeouts().head) {}

asio::awaitable<std::optional<Protocol>> PendingConnection::detect() {
  asio::steady_timer timer(socket_.get_executor(), head_deadline_);
  auto outcome =
      co_await (read_until_known() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return std::nullopt;  // the head time-out passed
  co_return std::get<0>(outcome);
}

asio::awaitable<std::optional<Protocol>> PendingConnection::read_until_known() {
  for (;;) {
    auto received =
        std::string_view(static_cast<const char*>(buffer_.cdata().data()), buffer_.size());
    auto protocol = match_preface(received);
    if (protocol != Protocol::NeedMore) co_return protocol;
    // The cancel in begin_drain reaches only a pending read, so a drain that ran before this point
    // is noticed here, before another read starts.
    if (stopped_) co_return std::nullopt;
    // A read gives whatever has arrived, so a short HTTP/1.1 request is decided by its first
    // byte without waiting for 24.
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    buffer_.commit(n);
  }
}

void PendingConnection::begin_drain() {
  // Posting keeps stopped_ and the socket on their executor, and the captured pointer keeps the
  // object alive until then.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->stopped_ = true;
    boost::system::error_code ec;
    self->socket_.cancel(ec);
  });
}

void PendingConnection::force_close() { begin_drain(); }

}  // namespace plovrek::server::http
