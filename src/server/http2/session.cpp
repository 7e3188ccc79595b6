#include "server/http2/session.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "server/http/limits.hpp"
#include "server/http/request_lease.hpp"
#include "server/http2/header_mapping.hpp"
#include "server/log.hpp"
#include "utils/log.hpp"

namespace plovrek::server::http2 {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// Frames are gathered into one write up to about this size.
constexpr std::size_t kWriteBatch = 64 * 1024;
// The final GOAWAY follows the shutdown notice after the client's answer to this PING, or after
// this pause when no answer comes.
constexpr std::array<std::uint8_t, 8> kDrainPing = {'p', 'l', 'o', 'v', 'd', 'r', 'a', 'i'};
constexpr auto kDrainRoundTrip = std::chrono::seconds(1);
// After a forced close, how long the resets may take to leave before the socket is closed.
constexpr auto kForcedCloseGrace = std::chrono::seconds(1);

std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

asio::awaitable<http::Response> run_route(std::shared_ptr<const Router> router, const Route* route,
                                          http::Request request, http::RequestContext context) {
  (void)router;  // holds the route table for as long as the handler runs
  try {
    co_return co_await route->handler(std::move(request), std::move(context));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Request handler failed: {}", e.what()));
  } catch (...) {
    kLog.error("Request handler failed");
  }
  co_return http::Response::empty(500);
}

// The handler of one stream, on the connection's worker; nothing when the client reset the stream
// first.
asio::awaitable<std::optional<http::Response>> serve_stream(
    std::shared_ptr<const Router> router, const Route* route, http::Request request,
    http::RequestContext context, std::shared_ptr<HandlerCancellation> cancellation) {
  auto flag = context.cancellation;
  auto outcome =
      co_await (run_route(std::move(router), route, std::move(request), std::move(context)) ||
                cancellation->wait());
  if (outcome.index() == 1) {
    flag->cancel();
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(outcome));
}

// One line for a contained failure. Logging may allocate, and the failure may be a bad_alloc:
// nothing of it leaves.
void log_failure(std::string_view what, std::string_view detail) noexcept {
  try {
    kLog.warn(std::string(what), {{"error", std::string(detail)}});
  } catch (...) {
  }
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

HandlerCancellation::HandlerCancellation(asio::any_io_executor executor)
    : timer_(std::move(executor), std::chrono::steady_clock::time_point::max()) {}

void HandlerCancellation::request() {
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    self->requested_ = true;
    self->timer_.cancel();
  });
}

asio::awaitable<void> HandlerCancellation::wait() {
  if (!requested_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

// nghttp2 calls these from inside mem_recv and mem_send, always on the connection's worker.
// nghttp2 is C: no exception may leave a callback. Each runs guarded; a failure gives up the
// stream it concerns (the connection, for a frame of no stream) and the session goes on.
struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static Stream* stream(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  template <class Body>
  static int guarded(void* user_data, std::int32_t stream_id, Body body) noexcept {
    try {
      return body();
    } catch (const std::exception& e) {
      self(user_data).fail_stream(stream_id, e.what());
    } catch (...) {
      self(user_data).fail_stream(stream_id, "unknown error");
    }
    return stream_id > 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded(user_data, frame->hd.stream_id, [&] {
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self(user_data).open_stream(frame->hd.stream_id);
      }
      return 0;
    });
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_len, const std::uint8_t* value,
                       std::size_t value_len, std::uint8_t, void* user_data) {
    return guarded(user_data, frame->hd.stream_id, [&] {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;  // trailer fields are not used
      }
      Stream* s = stream(session, frame->hd.stream_id);
      if (!s || s->phase != Stream::Phase::Head) return 0;
      s->header_bytes += name_len + value_len + 32;  // the size RFC 9113 counts per field
      if (s->header_bytes > kMaxHeaderListBytes) return 0;
      add_request_field(s->request, s->authority, as_view(name, name_len),
                        as_view(value, value_len));
      return 0;
    });
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    return guarded(user_data, frame->hd.stream_id, [&] {
      auto& me = self(user_data);
      const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      Stream* s = frame->hd.stream_id > 0 ? stream(session, frame->hd.stream_id) : nullptr;
      if (s) s->last_frame = Clock::now();
      switch (frame->hd.type) {
        case NGHTTP2_HEADERS:
          if (s) {
            if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) me.on_request_head(*s);
            if (end_stream) me.on_request_end(*s);
          }
          break;
        case NGHTTP2_DATA:
          if (s) {
            s->last_body = s->last_frame;
            if (end_stream) me.on_request_end(*s);
          }
          break;
        case NGHTTP2_PING:
          if ((frame->hd.flags & NGHTTP2_FLAG_ACK) &&
              std::memcmp(frame->ping.opaque_data, kDrainPing.data(), kDrainPing.size()) == 0) {
            me.send_final_goaway();
          }
          break;
        default:
          break;
      }
      return 0;
    });
  }

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data) {
    return guarded(user_data, stream_id, [&] {
      if (Stream* s = stream(session, stream_id)) {
        s->last_body = Clock::now();
        self(user_data).on_request_body(*s, data, len);
      }
      return 0;
    });
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    return guarded(user_data, stream_id, [&] {
      self(user_data).on_stream_closed(stream_id);
      return 0;
    });
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    return guarded(user_data, frame->hd.stream_id, [&] {
      if (frame->hd.stream_id > 0) {
        if (Stream* s = stream(session, frame->hd.stream_id)) {
          s->last_frame = Clock::now();
          if (frame->hd.type == NGHTTP2_DATA) s->stalled_since.reset();  // the answer moved
        }
      }
      // An answer complete before its request (a refusal, a body too large): the client may
      // still be sending, so the stream is ended with NO_ERROR (RFC 9113 section 8.1).
      const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
      if (ends && nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_NO_ERROR);
      }
      return 0;
    });
  }

  static ssize_t read_fixed(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const auto n = std::min(length, s->fixed_body.size() - s->fixed_offset);
    std::memcpy(buf, s->fixed_body.data() + s->fixed_offset, n);
    s->fixed_offset += n;
    if (s->fixed_offset == s->fixed_body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(s->fixed_body);
      s->fixed_offset = 0;
    }
    return static_cast<ssize_t>(n);
  }

  static ssize_t read_streamed(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                               std::size_t length, std::uint32_t* data_flags,
                               nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    if (s->pending_offset < s->pending.size()) {
      const auto n = std::min(length, s->pending.size() - s->pending_offset);
      std::memcpy(buf, s->pending.data() + s->pending_offset, n);
      s->pending_offset += n;
      if (s->pending_offset == s->pending.size()) {
        s->pending.clear();
        s->pending_offset = 0;
        s->drained.notify();
      }
      return static_cast<ssize_t>(n);
    }
    if (s->streamed_end) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Nothing to send until the next chunk arrives; pump_stream resumes the stream then.
    return NGHTTP2_ERR_DEFERRED;
  }
};

Http2Session::Http2Session(asio::ip::tcp::socket socket, boost::beast::flat_buffer received,
                           std::shared_ptr<const Router> router,
                           std::shared_ptr<TaskTracker> background, utils::DescriptorBudget& budget,
                           const http::ClientTimeouts& timeouts)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      received_(std::move(received)),
      router_(std::move(router)),
      background_(std::move(background)),
      budget_(budget),
      timeouts_(timeouts),
      write_wakeup_(executor_),
      handlers_wakeup_(executor_),
      drain_timer_(executor_),
      watchdog_(executor_) {}

Http2Session::~Http2Session() {
  if (session_) nghttp2_session_del(session_);
}

bool Http2Session::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::on_frame_send);
  // A field value with blanks at its ends is taken, trimmed when the request is built, as an
  // HTTP/1.1 parser trims them: the same header means the same over both protocols. nghttp2
  // would otherwise reset the stream. Every other check of its HTTP messaging stays on.
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(option, 1);
  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  // The server never pushes, so SETTINGS_ENABLE_PUSH is not sent (a server may only send 0).
  const std::array<nghttp2_settings_entry, 3> settings = {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListBytes},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
    return false;
  }
  // A large chat body should not wait for window updates of the connection either.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

asio::awaitable<void> Http2Session::run() {
  try {
    co_await serve();
  } catch (const std::exception& e) {
    log_failure("HTTP/2 connection failed", e.what());
  } catch (...) {
    log_failure("HTTP/2 connection failed", "unknown error");
  }
  watchdog_stopped_ = true;
  close_socket();
  finish_streams();
  try {
    watchdog_.cancel();
    // Handlers of streams that never finished were cancelled; the connection ends with them.
    while (running_handlers_ > 0) co_await handlers_wakeup_.wait();
    drain_timer_.cancel();
  } catch (...) {
    // The handlers still running hold the session; it goes when they end.
  }
}

asio::awaitable<void> Http2Session::serve() {
  if (!start_session()) {
    kLog.error("Could not start an HTTP/2 session");
    co_return;
  }
  idle_since_ = Clock::now();
  schedule_watchdog(next_deadline());
  bool ok = true;
  if (received_.size() > 0) {
    ok = feed(static_cast<const std::uint8_t*>(received_.cdata().data()), received_.size());
    received_.consume(received_.size());
  }
  if (drain_requested_) drain_now();
  if (ok) {
    co_await (read_loop() && write_loop());
  } else {
    co_await write_loop();
  }
}

bool Http2Session::feed(const std::uint8_t* data, std::size_t size) {
  const auto rv = nghttp2_session_mem_recv(session_, data, size);
  write_wakeup_.notify();
  if (rv < 0) {
    // A broken preface, a flood or a callback failure: this connection alone ends, after a
    // GOAWAY if it can still be sent.
    kLog.debug(fmt::format("HTTP/2 connection error: {}", nghttp2_strerror(static_cast<int>(rv))));
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return true;
}

asio::awaitable<void> Http2Session::read_loop() {
  while (!lost_ && nghttp2_session_want_read(session_)) {
    auto [ec, n] = co_await socket_.async_read_some(received_.prepare(kReadChunk),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      lost_ = true;
      break;
    }
    received_.commit(n);
    const bool ok =
        feed(static_cast<const std::uint8_t*>(received_.cdata().data()), received_.size());
    received_.consume(received_.size());
    if (!ok) break;
  }
  write_wakeup_.notify();
}

asio::awaitable<void> Http2Session::write_loop() {
  std::string out;
  while (!lost_) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        kLog.debug(
            fmt::format("HTTP/2 connection error: {}", nghttp2_strerror(static_cast<int>(n))));
        lost_ = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (lost_) break;
    // What nghttp2 could not send now waits for a window.
    note_stalled_streams();
    if (!out.empty()) {
      blocked_since_.reset();
      const bool written = co_await write_out(out);
      if (!written) {
        lost_ = true;
        break;
      }
      continue;
    }
    note_held_back();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    co_await write_wakeup_.wait();
  }
  // The reader may be waiting for input that no longer matters.
  error_code ec;
  socket_.cancel(ec);
}

// Writes piece by piece, so that each piece the client takes counts as progress for the send
// time-out.
asio::awaitable<bool> Http2Session::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    write_since_ = Clock::now();
    schedule_watchdog(*write_since_ + timeouts_.send);
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    bytes.remove_prefix(n);
  }
  write_since_.reset();
  co_return bytes.empty();
}

// Answer bytes ready while the client's connection window is closed: the start of a stall that
// the send time-out bounds.
bool Http2Session::answer_held_back() const {
  if (nghttp2_session_get_remote_window_size(session_) > 0) return false;
  for (const auto& [id, s] : streams_) {
    if (s->closed) continue;
    if (s->fixed_offset < s->fixed_body.size() || s->pending_offset < s->pending.size()) {
      return true;
    }
  }
  return false;
}

void Http2Session::note_held_back() {
  if (!answer_held_back()) {
    blocked_since_.reset();
    return;
  }
  if (blocked_since_) return;
  blocked_since_ = Clock::now();
  schedule_watchdog(*blocked_since_ + timeouts_.send);
}

void Http2Session::note_stalled_streams() {
  std::optional<Clock::time_point> now;
  for (auto& [id, s] : streams_) {
    if (s->closed || s->stalled_since) continue;
    const bool waiting =
        s->fixed_offset < s->fixed_body.size() || s->pending_offset < s->pending.size();
    if (!waiting || nghttp2_session_get_stream_remote_window_size(session_, id) > 0) continue;
    if (!now) now = Clock::now();
    s->stalled_since = *now;
    schedule_watchdog(*now + timeouts_.send);
  }
}

void Http2Session::schedule_watchdog(Clock::time_point at) {
  if (watchdog_stopped_ || at == Clock::time_point::max()) return;
  if (watchdog_armed_ && at >= watchdog_at_) return;
  watchdog_armed_ = true;
  watchdog_at_ = at;
  // Moving the expiry cancels the wait in progress, whose handler then does nothing.
  watchdog_.expires_at(at);
  watchdog_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_watchdog();
  });
}

void Http2Session::on_watchdog() noexcept {
  watchdog_armed_ = false;
  try {
    enforce_timeouts();
    schedule_watchdog(next_deadline());
  } catch (const std::exception& e) {
    log_failure("HTTP/2 connection failed", e.what());
    abandon();
  } catch (...) {
    log_failure("HTTP/2 connection failed", "unknown error");
    abandon();
  }
}

Http2Session::Clock::time_point Http2Session::next_deadline() const {
  auto at = Clock::time_point::max();
  if (lost_ || !session_) return at;
  if (write_since_) at = std::min(at, *write_since_ + timeouts_.send);
  if (blocked_since_) at = std::min(at, *blocked_since_ + timeouts_.send);
  if (streams_.empty()) {
    if (!draining_ && !closing_) at = std::min(at, idle_since_ + timeouts_.keep_alive_idle);
    return at;
  }
  for (const auto& [id, s] : streams_) {
    if (s->closed) continue;
    if (s->phase == Stream::Phase::Body) at = std::min(at, s->last_body + timeouts_.body_read);
    if (s->stalled_since) at = std::min(at, *s->stalled_since + timeouts_.send);
    at = std::min(at, s->last_frame + timeouts_.http2_stream_idle);
  }
  return at;
}

void Http2Session::enforce_timeouts() {
  if (lost_ || !session_) return;
  const auto now = Clock::now();
  const bool write_stalled = write_since_ && now - *write_since_ >= timeouts_.send;
  const bool window_stalled =
      blocked_since_ && now - *blocked_since_ >= timeouts_.send && answer_held_back();
  if (write_stalled || window_stalled) {
    kLog.debug(write_stalled ? "HTTP/2 client stopped reading; closing the connection"
                             : "HTTP/2 client keeps its connection window closed; closing the "
                               "connection");
    abandon();
    return;
  }
  if (streams_.empty()) {
    if (!draining_ && !closing_ && now - idle_since_ >= timeouts_.keep_alive_idle) {
      kLog.debug("Idle HTTP/2 connection; closing it");
      closing_ = true;
      // GOAWAY naming the last stream served; the session ends once it is sent.
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      write_wakeup_.notify();
    }
    return;
  }
  for (auto& [id, s] : streams_) {
    if (s->closed) continue;
    if (s->phase == Stream::Phase::Body && now - s->last_body >= timeouts_.body_read) {
      kLog.debug(fmt::format("HTTP/2 stream {}: request body stalled; resetting it", id));
      cut(*s, NGHTTP2_CANCEL);
    } else if (s->stalled_since && now - *s->stalled_since >= timeouts_.send) {
      // As a client that stops reading over HTTP/1.1: the stream's upstream call is released
      // after the send time-out, not held for the stream's idle time.
      kLog.debug(
          fmt::format("HTTP/2 stream {}: client keeps its stream window closed; resetting it", id));
      cut(*s, NGHTTP2_CANCEL);
    } else if (now - s->last_frame >= timeouts_.http2_stream_idle) {
      kLog.debug(fmt::format("HTTP/2 stream {}: idle; resetting it", id));
      cut(*s, NGHTTP2_CANCEL);
    }
  }
}

void Http2Session::cut(Stream& stream, std::uint32_t code) noexcept {
  if (session_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code);
  stream.phase = Stream::Phase::Refused;  // no further request bytes are taken
  stream.closed = true;
  try {
    stream.cancellation->cancel();
    if (stream.handler) stream.handler->request();
    if (stream.streamed) stream.streamed->chunks.close();
    stream.drained.notify();
    write_wakeup_.notify();
  } catch (...) {
    // The close of the stream, or the end of the connection, tries again.
  }
}

void Http2Session::fail_stream(std::int32_t id, std::string_view what) noexcept {
  log_failure(id > 0 ? "HTTP/2 stream failed" : "HTTP/2 connection failed", what);
  if (id <= 0 || !session_) return;
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    cut(*it->second, NGHTTP2_INTERNAL_ERROR);
  } else {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Session::abandon() noexcept {
  lost_ = true;
  close_socket();
  try {
    write_wakeup_.notify();
  } catch (...) {
  }
}

void Http2Session::close_socket() noexcept {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Http2Session::finish_streams() noexcept {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) {
    stream->closed = true;
    try {
      stream->cancellation->cancel();
      if (stream->handler) stream->handler->request();
      if (stream->streamed) stream->streamed->chunks.close();
      stream->drained.notify();
    } catch (...) {
      // A handler not told ends with its own time-outs; it holds only its own stream.
    }
  }
}

void Http2Session::begin_drain() {
  asio::post(executor_, [self = shared_from_this()] {
    if (!self->session_) {
      self->drain_requested_ = true;  // run() has not started yet
      return;
    }
    self->drain_now();
  });
}

void Http2Session::drain_now() {
  if (draining_ || lost_) return;
  draining_ = true;
  if (streams_.empty()) {
    // Nothing under way: the final GOAWAY at once, and the session ends once it is out.
    send_final_goaway();
    return;
  }
  // The notice tells the client to open no more streams; the final GOAWAY, one round trip later,
  // names the last stream taken, so streams already under way are not lost.
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kDrainPing.data());
  drain_timer_.expires_after(kDrainRoundTrip);
  drain_timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->send_final_goaway();
  });
  write_wakeup_.notify();
}

void Http2Session::send_final_goaway() {
  if (final_goaway_sent_ || lost_) return;
  final_goaway_sent_ = true;
  drain_timer_.cancel();
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  write_wakeup_.notify();
}

void Http2Session::force_close() {
  asio::post(executor_, [self = shared_from_this()] {
    self->drain_requested_ = true;
    if (!self->session_ || self->lost_) {
      self->close_socket();
      return;
    }
    for (auto& [id, stream] : self->streams_) {
      if (!stream->closed) self->cut(*stream, NGHTTP2_CANCEL);
    }
    // A plain GOAWAY rather than terminating the session, which would drop the queued resets;
    // the session ends once they are out.
    self->draining_ = true;
    self->send_final_goaway();
    // A client that reads nothing must not keep the connection open.
    self->drain_timer_.expires_after(kForcedCloseGrace);
    self->drain_timer_.async_wait([weak = self->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->abandon();
    });
  });
}

Stream* Http2Session::open_stream(std::int32_t id) {
  auto stream = std::make_shared<Stream>(id, executor_);
  stream->context.background_tasks = background_;
  Stream* raw = stream.get();
  streams_[id] = std::move(stream);
  nghttp2_session_set_stream_user_data(session_, id, raw);
  schedule_watchdog(raw->last_frame + timeouts_.http2_stream_idle);
  return raw;
}

void Http2Session::on_request_head(Stream& stream) {
  if (stream.phase != Stream::Phase::Head) return;
  auto& request = stream.request;
  if (stream.header_bytes > kMaxHeaderListBytes) {
    stream.phase = Stream::Phase::Refused;
    answer(stream, http::Response::empty(431));
    return;
  }
  finish_request_head(request, std::move(stream.authority));
  // The route, or its refusal (404, 405, or the authentication layer's 401), decided before any
  // of the body is taken.
  std::optional<http::Response> refusal;
  auto admitted = router_->admit_head(request, stream.context);
  if (auto* refused = std::get_if<HeadRefusal>(&admitted)) {
    refusal = std::move(refused->response);
  } else {
    stream.route = std::get<const Route*>(admitted);
  }
  if (!refusal) {
    if (auto length = request.header("content-length")) {
      auto value = parse_length(*length);
      if (value && *value > http::kMaxRequestBodyBytes) refusal = http::body_too_large_response();
    }
  }
  if (refusal) {
    stream.phase = Stream::Phase::Refused;
    answer(stream, std::move(*refusal));
    return;
  }
  stream.lease = http::lease_for_request(budget_, *stream.route);
  if (!stream.lease) {
    // Nothing of it was processed: the client may send it again.
    cut(stream, NGHTTP2_REFUSED_STREAM);
    return;
  }
  stream.phase = Stream::Phase::Body;
  stream.last_body = Clock::now();
  schedule_watchdog(stream.last_body + timeouts_.body_read);
}

void Http2Session::on_request_body(Stream& stream, const std::uint8_t* data, std::size_t size) {
  if (stream.phase != Stream::Phase::Body) return;
  auto& body = stream.request.body;
  if (body.size() + size > http::kMaxRequestBodyBytes) {
    std::string().swap(body);
    stream.phase = Stream::Phase::Refused;
    answer(stream, http::body_too_large_response());
    return;
  }
  body.append(reinterpret_cast<const char*>(data), size);
}

void Http2Session::on_request_end(Stream& stream) {
  if (stream.phase != Stream::Phase::Body) return;
  stream.phase = Stream::Phase::Running;
  auto it = streams_.find(stream.id);
  if (it != streams_.end()) start_handler(it->second);
}

void Http2Session::start_handler(const std::shared_ptr<Stream>& stream) {
  // The handler runs on the connection's worker beside the session and the other streams.
  stream->handler = std::make_shared<HandlerCancellation>(executor_);
  try {
    asio::co_spawn(executor_,
                   serve_stream(router_, stream->route, std::move(stream->request),
                                std::move(stream->context), stream->handler),
                   asio::bind_executor(executor_, [self = shared_from_this(), stream](
                                                      std::exception_ptr error,
                                                      std::optional<http::Response> response) {
                     self->on_handler_done(stream, std::move(error), std::move(response));
                   }));
  } catch (...) {
    stream->handler.reset();
    throw;
  }
  ++running_handlers_;
}

void Http2Session::on_handler_done(const std::shared_ptr<Stream>& stream, std::exception_ptr error,
                                   std::optional<http::Response> response) noexcept {
  --running_handlers_;
  stream->handler.reset();
  try {
    handlers_wakeup_.notify();
    // A stream the client reset, or a connection that is gone, takes no answer; dropping it
    // closes a streamed body's channel, which ends its producer.
    if (stream->closed || lost_) return;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log_failure("Request handler failed", e.what());
      } catch (...) {
        log_failure("Request handler failed", "unknown error");
      }
      response = http::Response::empty(500);
    }
    if (!response) return;
    // A whole answer needs no upstream socket any more, however long the client takes to read it.
    if (!response->is_stream()) stream->lease.release();
    answer(*stream, std::move(*response));
    write_wakeup_.notify();
  } catch (const std::exception& e) {
    fail_stream(stream->id, e.what());
  } catch (...) {
    fail_stream(stream->id, "unknown error");
  }
}

void Http2Session::answer(Stream& stream, http::Response response) {
  const auto block = response_header_block(response);
  std::vector<nghttp2_nv> nva;
  nva.reserve(block.size());
  for (const auto& h : block) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.value.data())),
                             h.name.size(), h.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  if (stream.phase != Stream::Phase::Refused) stream.phase = Stream::Phase::Answered;

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  const nghttp2_data_provider* body = nullptr;
  bool streamed = false;
  if (auto* fixed = std::get_if<std::string>(&response.body)) {
    if (!fixed->empty() && status_has_body(response.status)) {
      stream.fixed_body = std::move(*fixed);
      provider.read_callback = Callbacks::read_fixed;
      body = &provider;
    }
  } else {
    stream.streamed = std::move(std::get<http::StreamBody>(response.body));
    provider.read_callback = Callbacks::read_streamed;
    body = &provider;
    streamed = true;
  }
  // nghttp2 copies the names, values and the provider.
  if (nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), body) != 0) {
    if (stream.streamed) stream.streamed->chunks.close();
    return;
  }
  if (streamed) {
    auto it = streams_.find(stream.id);
    if (it != streams_.end()) {
      asio::co_spawn(executor_, pump_stream(it->second), asio::detached);
    }
  }
}

asio::awaitable<void> Http2Session::pump_stream(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  auto& body = *stream->streamed;
  // Detached: a failure must end here, with the stream, not unseen.
  try {
    while (!stream->closed) {
      // What the channel holds goes to nghttp2 as one piece, sent as flow control allows; the
      // channel holds what comes meanwhile, so a slow client holds the producer back.
      while (!stream->closed && stream->pending_offset < stream->pending.size()) {
        co_await stream->drained.wait();
      }
      if (stream->closed) break;
      // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
      http::ChunkReceiver::Item item;
      if (body.keep_alive) {
        item = co_await body.chunks.receive_within(*body.keep_alive);
      } else {
        item = co_await body.chunks.receive();
      }
      if (stream->closed) break;
      if (std::holds_alternative<http::ChunkReceiver::End>(item)) {
        stream->streamed_end = true;
        resume(*stream);
        break;
      }
      std::string chunk;
      if (std::holds_alternative<http::ChunkReceiver::Idle>(item)) {
        chunk = http::kKeepAliveComment;
      } else {
        chunk = std::move(std::get<std::string>(item));
        body.chunks.take_ready(chunk);
      }
      if (chunk.empty()) continue;
      stream->pending = std::move(chunk);
      stream->pending_offset = 0;
      resume(*stream);
    }
  } catch (const std::exception& e) {
    if (!stream->closed) fail_stream(stream->id, e.what());
  } catch (...) {
    if (!stream->closed) fail_stream(stream->id, "unknown error");
  }
}

void Http2Session::resume(Stream& stream) {
  if (lost_ || stream.closed) return;
  nghttp2_session_resume_data(session_, stream.id);
  write_wakeup_.notify();
}

void Http2Session::on_stream_closed(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto stream = std::move(it->second);
  streams_.erase(it);
  stream->closed = true;
  // A reset by the client ends the handler and the streamed body's channel; after a complete
  // exchange there is nothing left to end.
  if (stream->handler) {
    stream->cancellation->cancel();
    stream->handler->request();
  }
  if (stream->streamed) stream->streamed->chunks.close();
  stream->drained.notify();
  if (streams_.empty()) {
    idle_since_ = Clock::now();
    if (!draining_) schedule_watchdog(idle_since_ + timeouts_.keep_alive_idle);
  }
}

}  // namespace plovrek::server::http2
