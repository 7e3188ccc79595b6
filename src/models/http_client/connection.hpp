#pragma once

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "models/http_client/url.hpp"

namespace plovrek::models::http_client {

// One kept-alive connection to an origin: the socket, its TLS layer for https, and the buffers
// that its exchanges reuse. Used by one exchange at a time, on one worker.
class Connection {
 public:
  Connection(const boost::asio::any_io_executor& executor, Origin origin)
      : origin_(std::move(origin)), socket_(executor) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Origin& origin() const { return origin_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The TLS layer over the socket; set once the socket is connected, for https.
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>>& tls() { return tls_; }
  // Bytes read and not parsed yet; empty between exchanges.
  boost::beast::flat_buffer& input() { return input_; }
  // The request head being written.
  std::string& head_text() { return head_text_; }

  // Whether an earlier exchange used the connection.
  bool reused = false;
  std::chrono::steady_clock::time_point idle_since{};

  // Whether nothing has arrived since the last exchange, not a byte and not the end of the
  // stream: an idle connection that is readable was closed by its upstream or got bytes unasked
  // (a late "408"), which the next exchange would read as the start of its answer. One peek.
  bool quiet() {
    char byte = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Reads from the TLS layer or, for http, from the socket.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Ends every operation in flight (they complete with an error) and the connection.
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Origin origin_;
  boost::asio::ip::tcp::socket socket_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  boost::beast::flat_buffer input_;
  std::string head_text_;
};

}  // namespace plovrek::models::http_client
