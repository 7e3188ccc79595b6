#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "models/http_client/url.hpp"
#include "utils/descriptor_budget.hpp"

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
  // While the connection idles in a pool: its share of the descriptor budget, and the number of
  // its stay there (a wait armed on the socket names the stay it was armed for).
  utils::DescriptorBudget::Lease idle_lease;
  std::uint64_t idle_stay = 0;

  // What arrived since the last exchange, seen without taking it.
  enum class Idle {
    Quiet,          // nothing: the connection may carry the next request
    Closed,         // the end of the stream, a reset, or TLS bytes that cannot be judged
    TimeoutAnswer,  // an unasked "408" before the upstream gives up on an idle connection
    Stray,          // other bytes nobody asked for: the next exchange would read them as its answer
  };
  // One peek, not waiting. An idle connection that is readable must not carry a request.
  Idle look_while_idle() {
    if (tls_ && SSL_pending(tls_->native_handle()) > 0) return Idle::Stray;
    char bytes[12] = {};
    const ssize_t n = ::recv(socket_.native_handle(), bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Idle::Quiet;
    if (n <= 0 || tls_) return Idle::Closed;
    const std::string_view seen(bytes, static_cast<std::size_t>(n));
    if (seen.size() >= 12 && seen.substr(0, 7) == "HTTP/1." && seen.substr(8, 4) == " 408") {
      return Idle::TimeoutAnswer;
    }
    return Idle::Stray;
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
