#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "server/connection_registry.hpp"

namespace plovrek::server::http {

// The client preface of HTTP/2 with prior knowledge.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { Http1, Http2, NeedMore };

// Decides from the first bytes of a connection: HTTP/2 once the whole preface is there, HTTP/1.1
// at the first byte that differs from it, NeedMore while every byte so far matches.
Protocol match_preface(std::string_view received);

// A freshly accepted connection while its first bytes are read. It takes part in the drain like
// an idle connection: the drain ends the wait and the connection closes unserved. The head
// time-out runs from the accept: a client that sends nothing, or only part of the HTTP/2
// preface, is closed when it passes. The socket's executor is the connection's worker.
class PendingConnection : public Connection,
                          public std::enable_shared_from_this<PendingConnection> {
 public:
  explicit PendingConnection(boost::asio::ip::tcp::socket socket);

  // Reads until the protocol is known (Http1 or Http2), keeping the bytes read in buffer();
  // nothing when the client left, the head time-out passed or the drain began first.
  boost::asio::awaitable<std::optional<Protocol>> detect();

  // When the head time-out counted from the accept passes.
  std::chrono::steady_clock::time_point head_deadline() const { return head_deadline_; }

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }

  void begin_drain() override;
  void force_close() override;

 private:
  boost::asio::awaitable<std::optional<Protocol>> read_until_known();

  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::chrono::steady_clock::time_point head_deadline_;
  bool stopped_ = false;  // on the connection's worker
};

}  // namespace plovrek::server::http
