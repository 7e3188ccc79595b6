#include "server/http/http1_session.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <exception>
#include <iterator>
#include <string_view>

#include "server/http/date.hpp"
#include "server/http/limits.hpp"
#include "server/http/request_lease.hpp"
#include "server/http/timeouts.hpp"
#include "server/log.hpp"
#include "utils/log.hpp"
#include "utils/white_space.hpp"

namespace plovrek::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes of a next request kept while a handler runs; beyond this the peer is no longer watched.
constexpr std::size_t kWatchBufferLimit = 1024 * 1024;
// How long unread input is drained after our side stopped sending.
constexpr auto kLingerTime = std::chrono::seconds(1);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// Room for the status line, a handful of headers and the date without growing the text.
constexpr std::size_t kHeadReserve = 512;

// Framing headers are the connection's; a handler's own are dropped, except that a handler's
// `connection: close` closes the connection after its answer.
bool is_framing_header(std::string_view lower_name) {
  return lower_name == "content-length" || lower_name == "transfer-encoding" ||
         lower_name == "connection" || lower_name == "keep-alive";
}

// The status line, the handler's headers (names lower case) and the date; the caller adds the
// framing headers and the blank line.
std::string response_head(const Response& response, bool& close) {
  std::string head;
  head.reserve(kHeadReserve);
  fmt::format_to(std::back_inserter(head), FMT_COMPILE("HTTP/1.1 {} {}\r\n"), response.status,
                 std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(response.status))));
  for (const auto& h : response.headers) {
    // The name is written lower-cased in place and taken back if it is a framing header.
    const std::size_t start = head.size();
    append_lower_ascii(head, h.name);
    const std::string_view name(head.data() + start, head.size() - start);
    if (is_framing_header(name)) {
      if (name == "connection" && beast::iequals(utils::trim_blanks(h.value), "close"))
        close = true;
      head.resize(start);
      continue;
    }
    head += ": ";
    head += utils::trim_blanks(h.value);
    head += kCrlf;
  }
  head += "date: ";
  head += http_date_now();
  head += kCrlf;
  return head;
}

// Appends `chunk` to `out` as one chunk of a chunked body, or as it is; an empty chunk would
// read as the end of the body and is left out.
void append_framed(std::string& out, std::string_view chunk, bool chunked) {
  if (chunk.empty()) return;
  if (!chunked) {
    out += chunk;
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", chunk.size());
  out += chunk;
  out += kCrlf;
}

}  // namespace

Http1Session::Http1Session(asio::ip::tcp::socket socket, beast::flat_buffer buffer,
                           std::shared_ptr<const Router> router,
                           std::shared_ptr<TaskTracker> background, utils::DescriptorBudget& budget,
                           Clock::time_point head_deadline)
    : socket_(std::move(socket)),
      buffer_(std::move(buffer)),
      router_(std::move(router)),
      background_(std::move(background)),
      budget_(budget),
      deadline_timer_(socket_.get_executor(), head_deadline),
      deadline_(head_deadline) {}

void Http1Session::begin_drain() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->draining_ = true;
    // A connection without a complete request head closes now; a request in progress runs to
    // its end.
    if (self->phase_ != Phase::Request) {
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

void Http1Session::set_deadline(Clock::time_point deadline) {
  deadline_ = deadline;
  // The timer may wake early (it is then set again); it must not wake late.
  if (deadline < deadline_timer_.expiry()) deadline_timer_.expires_at(deadline);
}

asio::awaitable<void> Http1Session::enforce_deadline() {
  // Also a check between deadlines, so that setting one later than the timer costs nothing.
  const auto check_interval = client_timeouts().head;
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
    co_await deadline_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state.cancelled() != asio::cancellation_type::none) break;
    const auto now = Clock::now();
    if (now >= deadline_) {
      kLog.debug("HTTP/1.1 connection closed: client time-out");
      close_socket();
      clear_deadline();
    }
    deadline_timer_.expires_at(std::min(deadline_, now + check_interval));
  }
}

asio::awaitable<void> Http1Session::run() {
  // Serving runs under the session's own cancellation signal, which the watch of the peer emits
  // when a client leaves while its handler runs. The deadline's watch never ends by itself, so
  // serving is never cut short by it.
  auto serving = asio::co_spawn(co_await asio::this_coro::executor, serve(),
                                asio::bind_cancellation_slot(handler_cancel_.slot(),
                                                             asio::use_awaitable));
  co_await (std::move(serving) || enforce_deadline());
}

asio::awaitable<void> Http1Session::serve() {
  bool failed = false;
  try {
    After after = After::Close;
    do {
      after = co_await serve_one();
    } while (after == After::KeepAlive);
    if (after == After::Linger) co_await linger_close();
  } catch (const std::exception& e) {
    kLog.error(fmt::format("HTTP/1.1 connection ended by an error: {}", e.what()));
    failed = true;
  } catch (...) {
    kLog.error("HTTP/1.1 connection ended by an error");
    failed = true;
  }
  // An error before any byte of the answer still gets one, if the client is there to read it.
  if (failed && !answer_started_ && !peer_closed_ && socket_.is_open()) {
    try {
      Response failure = Response::empty(500);
      bool close = true;
      if (co_await write_response(failure, close, 11)) co_await linger_close();
    } catch (...) {
    }
  }
  close_socket();
}

asio::awaitable<Http1Session::After> Http1Session::serve_one() {
  answer_started_ = false;
  const bool first = first_request_;
  first_request_ = false;
  // Until the first byte of the next request arrives, the connection is idle: the drain may
  // close it. The first request's head time-out runs from the accept, the others' from their
  // first byte.
  // Bytes of a pipelined request are parsed now; a read still in flight is ended first.
  if (buffer_.size() != 0) co_await settle_read();
  if (buffer_.size() == 0) {
    phase_ = Phase::Idle;
    if (draining_ || peer_closed_) co_return After::Close;
    if (!first) set_deadline(Clock::now() + client_timeouts().keep_alive_idle);
    if (co_await read_more()) co_return After::Close;
  }
  phase_ = Phase::Head;
  if (!first) set_deadline(Clock::now() + client_timeouts().head);

  Http1RequestParser parser;
  for (;;) {
    const auto state = parser.parse(buffer_);
    if (state == Http1RequestParser::State::Refused) co_return co_await refuse(parser, 11);
    if (state != Http1RequestParser::State::NeedMore) break;
    if (draining_) co_return After::Close;
    if (co_await read_more()) co_return After::Close;  // the client left, or a time-out
  }
  phase_ = Phase::Request;
  clear_deadline();

  auto& head = parser.message();
  const unsigned version = head.version();
  const bool keep_alive = head.keep_alive();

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
    bool close = refusal->unauthenticated || !parser.done() || !keep_alive || draining_;
    if (!co_await write_response(refusal->response, close, version)) co_return After::Close;
    co_return close ? After::Linger : After::KeepAlive;
  }
  const Route* route = std::get<const Route*>(admitted);
  // Held while the upstream socket may be open: until the handler has answered, and for a
  // streamed answer until its end.
  auto lease = lease_for_request(budget_, *route);
  if (!lease) {
    Response refusal = at_capacity_response();
    // As for a refused head: an unread body cannot be skipped.
    bool close = !parser.done() || !keep_alive || draining_;
    if (!co_await write_response(refusal, close, version)) co_return After::Close;
    co_return close ? After::Linger : After::KeepAlive;
  }

  if (!parser.done()) {
    if (version >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      if (!co_await send(asio::buffer(kContinue))) co_return After::Close;
    }
    std::optional<std::string> body_error;
    for (;;) {
      const auto state = parser.parse(buffer_);
      if (state == Http1RequestParser::State::Refused) {
        // Broken framing; the size limits (413, 431) keep their own answers.
        if (!route->answers_body_errors || parser.refusal_status() != 400) {
          co_return co_await refuse(parser, version);
        }
        body_error = parser.refusal_reason();
        break;
      }
      if (state == Http1RequestParser::State::Done) break;
      set_deadline(Clock::now() + client_timeouts().body_read);
      const error_code ec = co_await read_more();
      if (ec) {
        // A time-out has closed the socket: there is nobody to answer.
        if (!route->answers_body_errors || !peer_closed_) co_return After::Close;
        body_error = ec == asio::error::eof
                         ? std::string("client closed the connection before the body was complete")
                         : "body read failed: " + ec.message();
        break;
      }
    }
    clear_deadline();
    if (body_error) {
      co_return co_await answer_body_error(*route, std::move(request), std::move(context),
                                           std::move(parser.message().body()),
                                           std::move(*body_error), version);
    }
  }
  request.body = std::move(parser.message().body());

  // The handler runs while the socket is watched: a client that leaves abandons the run.
  auto cancellation = context.cancellation;
  Response response = co_await run_watched_handler(*route, std::move(request), std::move(context));
  if (peer_left_handler_) {
    cancellation->cancel();
    co_return After::Close;
  }
  // A whole answer needs no upstream socket any more, however long the client takes to read it.
  if (!response.is_stream()) lease.release();

  bool close = !keep_alive || draining_;
  if (!co_await write_response(response, close, version)) co_return After::Close;
  // A client that left while the answer was written (its end of stream seen by the watch that
  // lost the race) has nothing more to send.
  if (peer_closed_) co_return After::Close;
  // The drain may also have begun while the answer was written.
  if (close || draining_) co_return After::Linger;
  co_return After::KeepAlive;
}

asio::awaitable<Http1Session::After> Http1Session::refuse(const Http1RequestParser& parser,
                                                          unsigned version) {
  phase_ = Phase::Request;
  clear_deadline();
  const unsigned status = parser.refusal_status();
  if (status == 500) {
    kLog.error(fmt::format("HTTP/1.1 request could not be read: {}", parser.refusal_reason()));
  } else {
    kLog.debug(fmt::format("Malformed HTTP/1.1 request ({}): {}", status, parser.refusal_reason()));
  }
  Response refusal = status == 413 ? body_too_large_response() : Response::empty(status);
  bool close = true;
  co_await write_response(refusal, close, version);
  co_return After::Linger;
}

asio::awaitable<Http1Session::After> Http1Session::answer_body_error(
    const Route& route, Request request, RequestContext context, std::string partial_body,
    std::string error, unsigned version) {
  kLog.debug(fmt::format("HTTP/1.1 request body could not be read: {}", error));
  request.body = std::move(partial_body);
  request.body_error = std::move(error);
  // Not raced with a watch of the peer: the input is broken or over, and the route answers
  // without waiting on anything.
  Response response = co_await run_handler(route, std::move(request), std::move(context));
  // What follows on the connection cannot be framed.
  bool close = true;
  const bool sent = co_await write_response(response, close, version);
  co_return sent && !peer_closed_ ? After::Linger : After::Close;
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

asio::awaitable<Response> Http1Session::run_watched_handler(const Route& route, Request request,
                                                             RequestContext context) {
  // A client whose end of stream was read already has left.
  if (peer_closed_) {
    peer_left_handler_ = true;
    co_return Response::empty(500);
  }
  handler_running_ = true;
  handler_request_cancellation_ = context.cancellation;
  start_read();
  Response response = co_await run_handler(route, std::move(request), std::move(context));
  handler_running_ = false;
  handler_request_cancellation_.reset();
  co_return response;
}

void Http1Session::start_read() {
  if (read_in_flight_ || peer_closed_ || buffer_.size() >= kWatchBufferLimit) return;
  read_in_flight_ = true;
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->on_read_done(ec, n);
                          });
}

void Http1Session::on_read_done(error_code ec, std::size_t n) {
  read_in_flight_ = false;
  if (!ec) {
    buffer_.commit(n);
  } else if (ec != asio::error::operation_aborted) {
    peer_closed_ = true;
  }
  if (read_waiter_) {
    auto waiter = std::move(*read_waiter_);
    read_waiter_.reset();
    // (Its completion clears the wait's cancellation slot.)
    asio::dispatch(socket_.get_executor(),
                   [waiter = std::move(waiter), ec]() mutable { std::move(waiter)(ec); });
    return;
  }
  if (!handler_running_) return;
  if (ec) {
    // The client is gone (or the connection was closed): the handler's run is abandoned. The
    // handler is told first, so that what its cancelled calls report is taken for the client's.
    peer_left_handler_ = true;
    if (handler_request_cancellation_) handler_request_cancellation_->cancel();
    handler_cancel_.emit(asio::cancellation_type::all);
    return;
  }
  // Bytes of a pipelined request stay in the buffer for the next round.
  start_read();
}

asio::awaitable<error_code> Http1Session::wait_for_read() {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this](auto waiter) {
        auto slot = asio::get_associated_cancellation_slot(waiter);
        // The slot's handler is installed after the waiter is stored: storing it in the
        // type-erased holder drops a handler installed before.
        read_waiter_.emplace(std::move(waiter));
        if (slot.is_connected()) {
          slot.assign([self = shared_from_this()](asio::cancellation_type) {
            if (!self->read_waiter_) return;
            auto waiter = std::move(*self->read_waiter_);
            self->read_waiter_.reset();
            // Not run inside the cancellation's emit.
            asio::post(self->socket_.get_executor(), [waiter = std::move(waiter)]() mutable {
              std::move(waiter)(asio::error::operation_aborted);
            });
          });
        }
      },
      token);
  co_return ec;
}

asio::awaitable<void> Http1Session::settle_read() {
  if (!read_in_flight_) co_return;
  error_code ec;
  socket_.cancel(ec);
  // The read completes with its bytes or as aborted; it is awaited until it has, even if a
  // wait is cut short.
  while (read_in_flight_) co_await wait_for_read();
}

asio::awaitable<error_code> Http1Session::read_more() {
  if (read_in_flight_) co_return co_await wait_for_read();
  if (peer_closed_) co_return asio::error::eof;
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Kept even when the caller's result is discarded (a watch that lost a race): the end of
    // the stream is not reported again.
    if (ec != asio::error::operation_aborted) peer_closed_ = true;
    co_return ec;
  }
  buffer_.commit(n);
  co_return ec;
}

asio::awaitable<void> Http1Session::watch_peer() {
  // (Loops here end by break, not co_return: g++ 12 can miscompile a void coroutine whose end is
  // unreachable.)
  error_code ec;
  while (buffer_.size() < kWatchBufferLimit) {
    // Bytes of a pipelined request stay in the buffer for the next round.
    ec = co_await read_more();
    if (ec) break;  // end of stream or an error: the client is gone
  }
  if (!ec) {
    // Enough of the next request is buffered; wait to be cancelled.
    asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<bool> Http1Session::send(asio::const_buffer first, asio::const_buffer second,
                                         asio::const_buffer third) {
  // The send time-out counts from the last progress, so a slow reader of a long answer is not
  // cut, only one that stopped reading.
  using Buffers = std::array<asio::const_buffer, 3>;
  beast::buffers_suffix<Buffers> rest(Buffers{first, second, third});
  bool ok = true;
  while (beast::buffer_bytes(rest) != 0) {
    set_deadline(Clock::now() + client_timeouts().send);
    auto [ec, n] = co_await socket_.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ok = false;
      break;
    }
    rest.consume(n);
  }
  clear_deadline();
  co_return ok;
}

asio::awaitable<bool> Http1Session::write_response(Response& response, bool& close,
                                                   unsigned version) {
  answer_started_ = true;
  if (auto* stream = std::get_if<StreamBody>(&response.body)) {
    std::string head = response_head(response, close);
    // An HTTP/1.0 client cannot take chunks: the body then ends with the connection.
    const bool chunked = version >= 11;
    if (chunked) {
      head += "transfer-encoding: chunked\r\n";
    } else {
      close = true;
    }
    if (close) head += "connection: close\r\n";
    head += kCrlf;
    // The chunks at hand go out in one write with the head; a body that is all at hand, with
    // its end.
    std::string ready;
    if (stream->chunks.take_ready(ready)) append_framed(head, ready, chunked);
    const bool whole = stream->chunks.finished();
    if (whole && chunked) head += kLastChunk;
    const bool sent = co_await send(asio::buffer(head));
    if (!sent || whole) {
      stream->chunks.close();
      co_return sent;
    }
    // While chunks are awaited the socket is watched too, so a client that leaves a quiet
    // stream closes the channel without waiting for the next chunk.
    auto outcome = co_await (write_stream_body(*stream, chunked) || watch_peer());
    stream->chunks.close();
    co_return outcome.index() == 0 && std::get<0>(outcome);
  }

  auto& body = std::get<std::string>(response.body);
  std::string head = response_head(response, close);
  const bool with_body = status_has_body(response.status);
  if (with_body) head += fmt::format("content-length: {}\r\n", body.size());
  if (close) {
    head += "connection: close\r\n";
  } else if (version < 11) {
    head += "connection: keep-alive\r\n";
  }
  head += kCrlf;
  co_return co_await send(asio::buffer(head),
                          with_body ? asio::buffer(body) : asio::const_buffer());
}

asio::awaitable<bool> Http1Session::write_stream_body(StreamBody& body, bool chunked) {
  std::string out;
  for (;;) {
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    ChunkReceiver::Item item;
    if (body.keep_alive) {
      item = co_await body.chunks.receive_within(*body.keep_alive);
    } else {
      item = co_await body.chunks.receive();
    }
    out.clear();
    bool end = std::holds_alternative<ChunkReceiver::End>(item);
    if (std::holds_alternative<ChunkReceiver::Idle>(item)) {
      append_framed(out, kKeepAliveComment, chunked);
    } else if (!end) {
      // What the producer queued meanwhile goes out in the same write, and the body's end when
      // the producer has finished.
      std::string& chunk = std::get<std::string>(item);
      body.chunks.take_ready(chunk);
      append_framed(out, chunk, chunked);
      end = body.chunks.finished();
    }
    if (end && chunked) out += kLastChunk;
    if (!out.empty() && !co_await send(asio::buffer(out))) {
      body.chunks.close();
      co_return false;
    }
    if (end) co_return true;
  }
}

asio::awaitable<void> Http1Session::linger_close() {
  // Closing with unread input would send a reset, which can destroy the answer before the
  // client has read it; so stop sending, drain what still comes for a short while, then close.
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!ec && !peer_closed_) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
    co_await (discard_input() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  close_socket();
}

asio::awaitable<void> Http1Session::discard_input() {
  std::array<char, 16 * 1024> scratch;
  boost::system::error_code ec;
  if (read_in_flight_) ec = co_await wait_for_read();
  while (!ec) {
    std::tie(ec, std::ignore) = co_await socket_.async_read_some(
        asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace plovrek::server::http
