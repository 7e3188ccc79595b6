#include "models/http_client/native_transfer.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "models/http_client/connection.hpp"
#include "models/http_client/response_parser.hpp"
#include "models/http_client/transport_errors.hpp"

namespace plovrek::models::http_client::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Room made in a connection's input buffer for each read.
constexpr std::size_t kReadSize = 64 * 1024;

// The head time-out's view of the exchange. Shared with the timer's handler, which may run
// after the exchange is gone or has its head, and then does nothing.
struct HeadDeadline {
  bool armed = false;
  bool fired = false;
  Connection* connection = nullptr;   // closed when the time-out comes
  tcp::resolver* resolver = nullptr;  // cancelled when the time-out comes
};

class NativeTransfer final : public Transfer {
 public:
  NativeTransfer(std::shared_ptr<WorkerPool> pool, HttpRequest request, ParsedUrl url)
      : pool_(std::move(pool)),
        request_(std::move(request)),
        url_(std::move(url)),
        timer_(pool_->executor()),
        deadline_(std::make_shared<HeadDeadline>()) {}

  ~NativeTransfer() override { deadline_->armed = false; }

  asio::awaitable<std::expected<ResponseHead, HttpError>> read_head(
      std::chrono::milliseconds timeout) override {
    if (aborted_) co_return std::unexpected(cancelled());
    if (failure_) co_return std::unexpected(*failure_);
    co_await asio::this_coro::throw_if_cancelled(false);
    deadline_->armed = true;
    timer_.expires_after(timeout);
    timer_.async_wait([deadline = deadline_](error_code ec) {
      if (ec || !deadline->armed) return;
      deadline->fired = true;
      if (deadline->connection != nullptr) deadline->connection->close();
      if (deadline->resolver != nullptr) deadline->resolver->cancel();
    });
    std::expected<ResponseHead, HttpError> head = std::unexpected(cancelled());
    try {
      head = co_await exchange_head();
    } catch (const boost::system::system_error&) {
      head = std::unexpected(deadline_->fired ? timed_out() : cancelled());
    }
    deadline_->armed = false;
    deadline_->connection = nullptr;
    timer_.cancel();
    if (!head) {
      fail(head.error());
      co_return head;
    }
    if (parser_->is_done()) finish();
    co_return head;
  }

  boost::asio::any_io_executor executor() const override { return pool_->executor(); }

  void read_chunk(ChunkHandler handler, boost::asio::any_io_executor handler_executor) override {
    if (std::optional<ChunkRead> ready = ready_chunk()) {
      std::move(handler)(std::move(*ready));
      return;
    }
    handler_executor_ = std::move(handler_executor);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type) {
        read_cancelled_ = true;
        if (connection_) connection_->close();
      });
    }
    wait_for_data(std::move(handler));
  }

  bool left_bytes_behind() const override { return left_bytes_behind_; }

  void abort() override {
    if (finished_ || failure_) return;
    aborted_ = true;
    if (connection_) connection_->close();
  }

 private:
  // The body bytes, end or failure at hand; nothing when the socket must be read.
  std::optional<ChunkRead> ready_chunk() {
    if (parser_ && !parser_->body().empty()) {
      std::string chunk = std::move(parser_->body());
      parser_->body().clear();
      return ChunkRead(std::optional<std::string>(std::move(chunk)));
    }
    if (failure_) return ChunkRead(std::unexpect, *failure_);
    if (aborted_ || !parser_) return ChunkRead(std::unexpect, cancelled());
    if (finished_) return ChunkRead(std::optional<std::string>());
    return std::nullopt;
  }

  // Sends the request and reads the head, on a kept-alive connection when the pool has one (the
  // pool proved it clean just now). Such a connection that turns out dead before any byte of the
  // request went out, or that answers "408", is replaced by a new one; otherwise, once the
  // request was written, a failure is the call's: the upstream may have read the request, and
  // sending it again could run it twice.
  asio::awaitable<std::expected<ResponseHead, HttpError>> exchange_head() {
    std::unique_ptr<Connection> kept = pool_->take(url_.origin);
    while (true) {
      const bool reused = kept != nullptr;
      connection_ =
          reused ? std::move(kept) : std::make_unique<Connection>(pool_->executor(), url_.origin);
      deadline_->connection = connection_.get();
      if (!reused) {
        if (std::optional<HttpError> failed = co_await open()) co_return std::unexpected(*failed);
      }
      bool written = false;
      std::optional<HttpError> failed = co_await send(written);
      if (!failed) {
        bool answered = false;
        failed = co_await receive_head(answered);
        if (failed) co_return std::unexpected(*failed);
        // A "408" on a kept connection is the upstream giving up on it as idle, written as the
        // request crossed it: the upstream says it took no request, so a new connection gets it.
        if (!reused || parser_->head().status != 408) co_return std::move(parser_->head());
        connection_->close();
        continue;
      }
      if (!reused || written || failed->kind != HttpError::Kind::Transport) {
        co_return std::unexpected(*failed);
      }
      connection_->close();
    }
  }

  // The failure of an operation: the time-out's or the caller's cancellation when one of them
  // ended it, else a transport failure of `kind` with what the operation did (`doing`) and the
  // error's message as its detail.
  HttpError failure(const error_code& ec, TransportFailure kind,
                    std::string_view doing = {}) const {
    if (deadline_->fired) return timed_out();
    if (ec == asio::error::operation_aborted) return cancelled();
    if (doing.empty()) return transport_failure(kind, ec.message());
    return transport_failure(kind, fmt::format("{}: {}", doing, ec.message()));
  }

  // Resolves the host (an IP literal needs no resolution), connects to its addresses in turn
  // and, for https, makes the TLS handshake with the host name verified.
  asio::awaitable<std::optional<HttpError>> open() {
    const Origin& origin = url_.origin;
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    const asio::ip::address literal = asio::ip::make_address(origin.host, ec);
    const bool is_literal = !ec;
    if (is_literal) {
      endpoints.emplace_back(literal, origin.port);
    } else if (const auto* known = pool_->resolved(origin.host, origin.port)) {
      endpoints = *known;
    } else {
      tcp::resolver resolver(pool_->executor());
      deadline_->resolver = &resolver;
      auto [resolve_ec, results] =
          co_await resolver.async_resolve(origin.host, std::to_string(origin.port), kAwait);
      deadline_->resolver = nullptr;
      if (deadline_->fired) co_return timed_out();
      if (resolve_ec) {
        co_return transport_failure(TransportFailure::CouldntResolveHost,
                                    fmt::format("Could not resolve host: {}", origin.host));
      }
      for (const auto& result : results) endpoints.push_back(result.endpoint());
      pool_->remember(origin.host, origin.port, endpoints);
    }

    tcp::socket& socket = connection_->socket();
    error_code last = asio::error::host_not_found;
    bool connected = false;
    for (const tcp::endpoint& endpoint : endpoints) {
      if (deadline_->fired) co_return timed_out();
      socket.close(ec);
      // Opened here, not by Asio, to be closed on exec: commands the server runs must not
      // inherit upstream connections.
      const int fd =
          ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) {
        last = error_code(errno, boost::system::system_category());
        continue;
      }
      socket.assign(endpoint.protocol(), fd, ec);
      if (ec) {
        last = ec;
        continue;
      }
      auto [connect_ec] = co_await socket.async_connect(endpoint, kAwait);
      if (!connect_ec) {
        connected = true;
        break;
      }
      last = connect_ec;
      if (deadline_->fired || connect_ec == asio::error::operation_aborted) break;
    }
    if (!connected) {
      co_return failure(last, TransportFailure::CouldntConnect,
                        fmt::format("Failed to connect to {} port {}", origin.host, origin.port));
    }
    socket.set_option(tcp::no_delay(true), ec);
    // A write tried at once gives would_block instead of waiting.
    socket.non_blocking(true, ec);
    if (!origin.tls) co_return std::nullopt;

    auto& stream = connection_->tls().emplace(socket, pool_->tls());
    SSL* ssl = stream.native_handle();
    if (!is_literal) {
      // A host name: sent as SNI, and the certificate must be for it.
      SSL_set_tlsext_host_name(ssl, origin.host.c_str());
      SSL_set1_host(ssl, origin.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), origin.host.c_str());
    }
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kAwait);
    if (!handshake_ec) co_return std::nullopt;
    if (deadline_->fired) co_return timed_out();
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      co_return transport_failure(
          TransportFailure::PeerFailedVerification,
          fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verified)));
    }
    co_return failure(handshake_ec, TransportFailure::SslConnectError);
  }

  // Writes the request head and body; over plain TCP tried at once, which mostly sends all.
  // `written`: some byte of the request may have reached the upstream.
  asio::awaitable<std::optional<HttpError>> send(bool& written) {
    std::string& text = connection_->head_text();
    text.clear();
    text.append(request_.method).append(" ").append(url_.target).append(" HTTP/1.1\r\n");
    bool has_host = false;
    bool has_accept = false;
    for (const auto& [name, value] : request_.headers) {
      has_host = has_host || equal_ignoring_case(name, "host");
      has_accept = has_accept || equal_ignoring_case(name, "accept");
    }
    if (!has_host) text.append("Host: ").append(url_.host_header).append("\r\n");
    if (!has_accept) text.append("Accept: */*\r\n");
    for (const auto& [name, value] : request_.headers) {
      text.append(name).append(": ").append(value).append("\r\n");
    }
    if (request_.method != "GET" || !request_.body.empty()) {
      text.append("Content-Length: ").append(std::to_string(request_.body.size())).append("\r\n");
    }
    text.append("\r\n");

    std::array<asio::const_buffer, 2> buffers{asio::buffer(text), asio::buffer(request_.body)};
    error_code ec;
    if (auto& tls = connection_->tls()) {
      auto [write_ec, sent] = co_await asio::async_write(*tls, buffers, kAwait);
      ec = write_ec;
      written = sent > 0;
    } else {
      tcp::socket& socket = connection_->socket();
      std::size_t sent = socket.write_some(buffers, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {}, sent = 0;
      written = sent > 0;
      const std::size_t total = text.size() + request_.body.size();
      if (!ec && sent < total) {
        if (sent < text.size()) {
          buffers[0] += sent;
        } else {
          buffers[0] = asio::const_buffer();
          buffers[1] += sent - text.size();
        }
        auto [write_ec, rest] = co_await asio::async_write(socket, buffers, kAwait);
        ec = write_ec;
        written = written || rest > 0;
      }
    }
    if (ec) co_return failure(ec, TransportFailure::SendError);
    co_return std::nullopt;
  }

  // Reads until the head of the final answer has come. `answered`: some byte of it came.
  asio::awaitable<std::optional<HttpError>> receive_head(bool& answered) {
    parser_.emplace(request_.method == "HEAD");
    auto& input = connection_->input();
    input.clear();
    while (true) {
      if (input.size() > 0) {
        if (std::optional<HttpError> bad = parse()) co_return bad;
        if (parser_->is_header_done()) {
          const unsigned status = parser_->head().status;
          // An interim answer (100 Continue, 103 Early Hints): the final one follows.
          if (status >= 100 && status < 200 && status != 101) {
            parser_.emplace(request_.method == "HEAD");
            continue;
          }
          co_return std::nullopt;
        }
      }
      auto [ec, n] = co_await read_some_awaitable();
      if (n > 0) answered = true;
      if (ec == asio::error::eof) {
        if (!answered) {
          co_return transport_failure(TransportFailure::GotNothing, "Empty reply from server");
        }
        co_return transport_failure(TransportFailure::RecvError,
                                    "the connection closed within the response head");
      }
      if (ec) co_return failure(ec, TransportFailure::RecvError);
    }
  }

  // Reads what the socket has into the input buffer, waiting for it when there is nothing.
  // Asio tries the read at once only when the last one did not drain the socket, so a read
  // that must wait costs no failed attempt.
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some_awaitable() {
    auto& input = connection_->input();
    auto [ec, n] = co_await connection_->async_read_some(input.prepare(kReadSize), kAwait);
    input.commit(n);
    co_return std::tuple(ec, n);
  }

  // Feeds the buffered bytes to the parser; the failure of a malformed answer.
  std::optional<HttpError> parse() {
    auto& input = connection_->input();
    // Empty lines before an answer's status line are skipped, as RFC 9112 section 2.2 allows.
    if (!parser_->got_some()) {
      const auto* bytes = static_cast<const char*>(input.data().data());
      std::size_t blank = 0;
      while (blank < input.size() && (bytes[blank] == '\r' || bytes[blank] == '\n')) ++blank;
      input.consume(blank);
      if (input.size() == 0) return std::nullopt;
    }
    error_code ec;
    const std::size_t used = parser_->put(input.data(), ec);
    input.consume(used);
    if (!ec || ec == boost::beast::http::error::need_more) return std::nullopt;
    if (ec == boost::beast::http::error::header_limit) {
      return transport_failure(TransportFailure::WeirdServerReply,
                               "the response head is over 100 KiB");
    }
    return transport_failure(TransportFailure::WeirdServerReply, ec.message());
  }

  // Reads body data for the reader, waiting for the socket in between, until a chunk, the end
  // or a failure completes `handler`.
  void wait_for_data(ChunkHandler handler) {
    connection_->async_read_some(
        connection_->input().prepare(kReadSize),
        [this, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
          connection_->input().commit(n);
          on_data(ec, std::move(handler));
        });
  }

  void on_data(error_code ec, ChunkHandler handler) {
    if (read_cancelled_ || ec == asio::error::operation_aborted) {
      aborted_ = true;
      complete(std::move(handler), ChunkRead(std::unexpect, cancelled()));
      return;
    }
    if (connection_->input().size() > 0) {
      if (std::optional<HttpError> bad = parse()) {
        fail(*bad);
      } else if (parser_->is_done()) {
        finish();
      }
    }
    if (!failure_ && !finished_ && ec) {
      if (ec == asio::error::eof) {
        error_code end;
        parser_->put_eof(end);
        if (end) {
          fail(transport_failure(
              TransportFailure::PartialFile,
              fmt::format("the connection closed before the end of the body ({})", end.message())));
        } else {
          finish();
        }
      } else {
        fail(transport_failure(TransportFailure::RecvError, ec.message()));
      }
    }
    if (std::optional<ChunkRead> ready = ready_chunk()) {
      complete(std::move(handler), std::move(*ready));
      return;
    }
    wait_for_data(std::move(handler));
  }

  // Completes a read that waited for the socket. The reader resumes through its own executor,
  // not inline in the socket's completion: that executor makes its request's log spans current.
  void complete(ChunkHandler handler, ChunkRead read) {
    asio::get_associated_cancellation_slot(handler).clear();
    asio::dispatch(handler_executor_,
                   [handler = std::move(handler), read = std::move(read)]() mutable {
                     std::move(handler)(std::move(read));
                   });
  }

  // The answer was read to its end: its connection goes back to the pool when it stays open and
  // holds nothing more. Bytes after the end of an answer were not asked for: they may be a
  // duplicate answer, so the answer they follow may itself be one meant for an earlier request
  // on the connection. It is handed up marked (it is not cached), the connection is closed and,
  // unless the bytes were only empty lines, the origin loses its kept connections for a while.
  void finish() {
    finished_ = true;
    if (!connection_) return;
    auto& input = connection_->input();
    if (input.size() > 0) {
      left_bytes_behind_ = true;
      const auto* bytes = static_cast<const char*>(input.data().data());
      const bool blank_lines =
          std::all_of(bytes, bytes + input.size(), [](char c) { return c == '\r' || c == '\n'; });
      if (!blank_lines) pool_->distrust(url_.origin);
      connection_->close();
      return;
    }
    if (parser_->keep_alive() && !aborted_) {
      pool_->give_back(std::move(connection_));
    } else {
      connection_->close();
    }
  }

  void fail(HttpError error) {
    failure_ = std::move(error);
    if (connection_) connection_->close();
  }

  static bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
      if (c != b[i]) return false;
    }
    return true;
  }

  std::shared_ptr<WorkerPool> pool_;
  HttpRequest request_;
  ParsedUrl url_;
  std::unique_ptr<Connection> connection_;
  std::optional<ResponseParser> parser_;
  asio::steady_timer timer_;
  std::shared_ptr<HeadDeadline> deadline_;
  std::optional<HttpError> failure_;
  // The executor of the reader waiting for the socket.
  asio::any_io_executor handler_executor_;
  bool aborted_ = false;
  bool finished_ = false;
  bool read_cancelled_ = false;
  bool left_bytes_behind_ = false;
};

}  // namespace

std::unique_ptr<Transfer> start_native(std::shared_ptr<WorkerPool> pool, HttpRequest request,
                                       ParsedUrl url) {
  return std::make_unique<NativeTransfer>(std::move(pool), std::move(request), std::move(url));
}

}  // namespace plovrek::models::http_client::detail
