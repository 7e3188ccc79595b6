#include "server/http/http1_session.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <string_view>

#include "server/http/date.hpp"
#include "server/http/limits.hpp"
#include "utils/log.hpp"

namespace plovrek::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

inline const utils::log::Logger kLog{"plovrek::server"};

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes of a next request kept while a handler runs; beyond this the peer is no longer watched.
constexpr std::size_t kWatchBufferLimit = 1024 * 1024;
// How long unread input is drained after our side stopped sending.
constexpr auto kLingerTime = std::chrono::seconds(1);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// Framing headers are the connection's; a handler's own are dropped, except that a handler's
// `connection: close` closes the connection after its answer.
bool is_framing_header(std::string_view lower_name) {
  return lower_name == "content-length" || lower_name == "transfer-encoding" ||
         lower_name == "connection" || lower_name == "keep-alive";
}

template <class Fields>
void copy_headers(const Headers& from, Fields& to, bool& close) {
  for (const auto& h : from) {
    auto name = lower_ascii(h.name);
    if (is_framing_header(name)) {
      if (name == "connection" && beast::iequals(h.value, "close")) close = true;
      continue;
    }
    to.insert(name, h.value);
  }
}

}  // namespace

Http1Session::Http1Session(asio::ip::tcp::socket socket, beast::flat_buffer buffer,
                           std::shared_ptr<const Router> router,
                           std::shared_ptr<TaskTracker> background)
    : socket_(std::move(socket)),
      buffer_(std::move(buffer)),
      router_(std::move(router)),
      background_(std::move(background)) {}

void Http1Session::begin_drain() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->draining_ = true;
    // Only the wait for a next request is cut short; a request in progress runs to its end.
    if (self->idle_) {
      error_code ec;
      self->socket_.cancel(ec);
    }
  });
}

void Http1Session::force_close() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->draining_ = true;
    self->close_socket();
  });
}

void Http1Session::close_socket() {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

asio::awaitable<void> Http1Session::run() {
  After after = After::Close;
  try {
    do {
      after = co_await serve_one();
    } while (after == After::KeepAlive);
  } catch (const std::exception& e) {
    kLog.debug(fmt::format("HTTP/1.1 connection ended by an error: {}", e.what()));
    after = After::Close;
  }
  if (after == After::Linger) {
    co_await linger_close();
  } else {
    close_socket();
  }
}

asio::awaitable<Http1Session::After> Http1Session::serve_one() {
  // Until the first byte of the next request arrives, the connection is idle: the drain may
  // close it.
  if (buffer_.size() == 0) {
    if (draining_) co_return After::Close;
    idle_ = true;
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk),
                                                    asio::as_tuple(asio::use_awaitable));
    idle_ = false;
    if (ec) co_return After::Close;
    buffer_.commit(n);
  }

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kMaxRequestBodyBytes);

  auto [head_ec, head_bytes] = co_await bhttp::async_read_header(
      socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
  if (head_ec) {
    Response refusal;
    if (head_ec == bhttp::error::body_limit) {
      refusal = body_too_large_response();
    } else if (head_ec == bhttp::error::header_limit) {
      refusal = Response::empty(431);
    } else if (is_parse_error(head_ec)) {
      kLog.debug(fmt::format("Malformed HTTP/1.1 request: {}", head_ec.message()));
      refusal = Response::empty(400);
    } else {
      co_return After::Close;  // the client left
    }
    bool close = true;
    co_await write_response(refusal, close, 11);
    co_return After::Linger;
  }

  const auto& head = parser.get();
  const unsigned version = head.version();
  bool keep_alive = head.keep_alive();

  Request request;
  request.method = std::string(head.method_string());
  std::tie(request.path, request.query) = split_target(head.target());
  for (const auto& field : head) {
    request.headers.push_back({lower_ascii(field.name_string()), std::string(field.value())});
  }

  RequestContext context;
  context.background_tasks = background_;

  auto admitted = router_->admit_head(request, context);
  if (auto* refusal = std::get_if<HeadRefusal>(&admitted)) {
    // An unread body cannot be skipped safely, so the connection cannot be reused after the
    // answer. After a failed authentication it closes even without a body: a client that sent
    // a wrong token gets nothing more on this connection.
    bool close = refusal->unauthenticated || !parser.is_done() || !keep_alive || draining_;
    if (!co_await write_response(refusal->response, close, version)) co_return After::Close;
    co_return close ? After::Linger : After::KeepAlive;
  }
  const Route* route = std::get<const Route*>(admitted);

  if (!parser.is_done()) {
    if (version >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return After::Close;
    }
    auto [body_ec, n] =
        co_await bhttp::async_read(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    if (body_ec) {
      Response refusal_body;
      if (body_ec == bhttp::error::body_limit) {
        refusal_body = body_too_large_response();
      } else if (is_parse_error(body_ec)) {
        kLog.debug(fmt::format("Malformed HTTP/1.1 request body: {}", body_ec.message()));
        refusal_body = Response::empty(400);
      } else {
        co_return After::Close;
      }
      bool close = true;
      co_await write_response(refusal_body, close, version);
      co_return After::Linger;
    }
  }
  request.body = std::move(parser.get().body());

  // The handler runs while the socket is watched: a client that leaves abandons the run.
  auto cancellation = context.cancellation;
  auto outcome =
      co_await (run_handler(*route, std::move(request), std::move(context)) || watch_peer());
  if (outcome.index() == 1) {
    cancellation->cancel();
    co_return After::Close;
  }
  Response response = std::move(std::get<0>(outcome));

  bool close = !keep_alive || draining_;
  if (!co_await write_response(response, close, version)) co_return After::Close;
  // The drain may also have begun while the answer was written.
  if (close || draining_) co_return After::Linger;
  co_return After::KeepAlive;
}

asio::awaitable<Response> Http1Session::run_handler(const Route& route, Request request,
                                                    RequestContext context) {
  try {
    co_return co_await route.handler(std::move(request), std::move(context));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Request handler failed: {}", e.what()));
  } catch (...) {
    kLog.error("Request handler failed");
  }
  co_return Response::empty(500);
}

asio::awaitable<void> Http1Session::watch_peer() {
  // (Loops here end by break, not co_return: g++ 12 can miscompile a void coroutine whose end is
  // unreachable.)
  while (buffer_.size() < kWatchBufferLimit) {
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // end of stream or an error: the client is gone
    // Bytes of a pipelined request stay in the buffer for the next round.
    buffer_.commit(n);
  }
  // Enough of the next request is buffered; wait to be cancelled.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> Http1Session::write_response(Response& response, bool& close,
                                                   unsigned version) {
  if (auto* stream = std::get_if<StreamBody>(&response.body)) {
    bhttp::response<bhttp::empty_body> head;
    head.version(11);
    head.result(response.status);
    copy_headers(response.headers, head, close);
    head.insert("date", http_date_now());
    // An HTTP/1.0 client cannot take chunks: the body then ends with the connection.
    const bool chunked = version >= 11;
    if (chunked) {
      head.insert("transfer-encoding", "chunked");
    } else {
      close = true;
    }
    if (close) head.insert("connection", "close");
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    auto [ec, n] = co_await bhttp::async_write_header(socket_, serializer,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) {
      stream->chunks.close();
      co_return false;
    }
    // While chunks are awaited the socket is watched too, so a client that leaves a quiet
    // stream closes the channel without waiting for the next chunk.
    auto outcome = co_await (write_stream_body(*stream, chunked) || watch_peer());
    stream->chunks.close();
    co_return outcome.index() == 0 && std::get<0>(outcome);
  }

  auto& body = std::get<std::string>(response.body);
  bhttp::response<bhttp::string_body> message;
  message.version(11);
  message.result(response.status);
  copy_headers(response.headers, message, close);
  message.insert("date", http_date_now());
  if (status_has_body(response.status)) {
    message.insert("content-length", std::to_string(body.size()));
    message.body() = std::move(body);
  }
  if (close) {
    message.insert("connection", "close");
  } else if (version < 11) {
    message.insert("connection", "keep-alive");
  }
  auto [ec, n] = co_await bhttp::async_write(socket_, message, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> Http1Session::write_stream_body(StreamBody& body, bool chunked) {
  for (;;) {
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    ChunkReceiver::Item item;
    if (body.keep_alive) {
      item = co_await body.chunks.receive_within(*body.keep_alive);
    } else {
      item = co_await body.chunks.receive();
    }
    if (std::holds_alternative<ChunkReceiver::End>(item)) break;
    std::string chunk;
    if (std::holds_alternative<ChunkReceiver::Idle>(item)) {
      chunk = kKeepAliveComment;
    } else {
      chunk = std::move(std::get<std::string>(item));
    }
    // An empty chunk would read as the end of the body.
    if (chunk.empty()) continue;
    error_code ec;
    if (chunked) {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          socket_, bhttp::make_chunk(asio::buffer(chunk)), asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(chunk),
                                                             asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      body.chunks.close();
      co_return false;
    }
  }
  if (chunked) {
    auto [ec, n] = co_await asio::async_write(socket_, bhttp::make_chunk_last(),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Http1Session::linger_close() {
  // Closing with unread input would send a reset, which can destroy the answer before the
  // client has read it; so stop sending, drain what still comes for a short while, then close.
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
    co_await (discard_input() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  close_socket();
}

asio::awaitable<void> Http1Session::discard_input() {
  std::array<char, 16 * 1024> scratch;
  boost::system::error_code ec;
  while (!ec) {
    std::tie(ec, std::ignore) = co_await socket_.async_read_some(
        asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace plovrek::server::http
