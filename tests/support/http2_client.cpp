/*
 * Drives an HTTP/2 connection over a loopback socket, with nghttp2 doing the framing. Requests are
 * queued in the session and flush writes its output to the socket; read_once feeds received bytes
 * back in, and the callbacks file the results by stream id. There is no reader thread, so
 * responses are taken in only while run_until or read_once is running.
 */
#include "tests/support/http2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace plovrek::testing {

std::optional<std::string> Http2StreamResult::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// The session gets the client as its user_data, and each callback casts it back to reach the
// stream records.
struct Http2Client::Callbacks {
  static Http2Client& self(void* user_data) { return *static_cast<Http2Client*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_len, const std::uint8_t* value, std::size_t value_len,
                       std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& result = self(user_data).streams_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), name_len);
    std::string v(reinterpret_cast<const char*>(value), value_len);
    // A later :status overwrites an earlier one, so after an interim response the final status
    // remains. Trailers join the same header list.
    if (n == ":status") {
      result.status = std::stoi(v);
    } else {
      result.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data) {
    auto& result = self(user_data).streams_[stream_id];
    std::string chunk(reinterpret_cast<const char*>(data), len);
    result.body += chunk;
    // The arrival time is kept per chunk, so a test can tell a streamed body from one sent at
    // once.
    result.chunks.emplace_back(std::chrono::steady_clock::now(), std::move(chunk));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& me = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      ++me.goaways_;
      me.last_goaway_stream_id_ = frame->goaway.last_stream_id;
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // Skipping acknowledgements leaves only settings the server itself announced.
      me.streams_[frame->hd.stream_id].reset_by_server = true;
    } else if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      for (std::size_t i = 0; i < frame->settings.niv; ++i) {
        me.server_settings_[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
      }
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data) {
    auto& result = self(user_data).streams_[stream_id];
    result.closed = true;
    result.close_error = error_code;
    return 0;
  }

  // Hands nghttp2 the next part of a body. Ten bytes read in fours go out as 4, 4 and 2, and with
  // end set the last part also carries the end flag. For a body kept open, the call after that
  // finds nothing and defers, which parks the stream until send_body resumes it.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* body = static_cast<OpenBody*>(source->ptr);
    const auto n = std::min(length, body->data.size() - body->offset);
    std::memcpy(buf, body->data.data() + body->offset, n);
    body->offset += n;
    if (body->offset == body->data.size()) {
      if (body->end) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
};

Http2Client::Http2Client(std::uint16_t port, std::size_t first_write_piece)
    : Http2Client(port, Http2ClientOptions{.first_write_piece = first_write_piece}) {}

Http2Client::Http2Client(std::uint16_t port, const Http2ClientOptions& options) {
  const std::size_t first_write_piece = options.first_write_piece;
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  // Without this, small writes could be held back and joined, which would undo the split first
  // write.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Nothing here returns window credit by hand, so the server has to stop once the initial window
  // is used up.
  if (options.no_window_updates) nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  // The session keeps its own copy of the callbacks, as it does of the options, so both can be
  // freed here.
  nghttp2_session_callbacks_del(callbacks);
  if (options.initial_window) {
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                        *options.initial_window};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  } else {
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  if (first_write_piece == 0) {
    flush();
    return;
  }
  // Collects the whole connection preface, then sends it in pieces. Without settings entries it is
  // 24 + 9 = 33 bytes, so a piece size of 10 gives 10, 10, 10 and 3, with a 20 ms pause between
  // them. The bytes are copied because each mem_send call may invalidate the previous buffer.
  std::string first;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    first.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  for (std::size_t at = 0; at < first.size(); at += first_write_piece) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send_raw(std::string_view(first).substr(at, first_write_piece));
  }
}

Http2Client::~Http2Client() {
  if (session_) nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t Http2Client::submit(std::string method, std::string path, Headers headers,
                                 std::optional<std::string> body, bool keep_open) {
  // HTTP/2 requires the pseudo-headers to come before the regular ones.
  Headers block = {{":method", std::move(method)},
                   {":scheme", "http"},
                   {":authority", "127.0.0.1"},
                   {":path", std::move(path)}};
  for (auto& h : headers) block.push_back(std::move(h));
  std::vector<nghttp2_nv> nva;
  // The entries point into the strings of block, so block must stay unchanged until the submit
  // call has copied them.
  for (auto& [n, v] : block) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                   reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  // Allocated on the heap because nghttp2 keeps the raw pointer after submit; moving the owner
  // into bodies_ does not change the address.
  std::unique_ptr<OpenBody> open;
  nghttp2_data_provider provider{};
  const nghttp2_data_provider* data = nullptr;
  if (body || keep_open) {
    open = std::make_unique<OpenBody>();
    open->data = body.value_or("");
    open->end = !keep_open;
    provider.source.ptr = open.get();
    provider.read_callback = Callbacks::read_body;
    data = &provider;
  }
  const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), data, nullptr);
  if (id < 0) throw std::runtime_error("submit failed");
  streams_[id];
  if (open) bodies_[id] = std::move(open);
  flush();
  return id;
}

void Http2Client::send_body(std::int32_t stream_id, std::string bytes, bool end) {
  // Throws for a stream submitted with neither a body nor keep_open, since it has no entry here.
  auto& body = *bodies_.at(stream_id);
  body.data += bytes;
  body.end = end;
  // A deferred stream is not asked for data again until it is resumed. Empty bytes with end set
  // still finish the body.
  nghttp2_session_resume_data(session_, stream_id);
  flush();
}

void Http2Client::reset(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
  flush();
}

void Http2Client::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. send may take
    // just part of the bytes, hence the loop.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      disconnected_ = true;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Http2Client::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return;
    send_raw(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
  }
}

bool Http2Client::read_once(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  // A timeout also returns true, so true does not mean that data arrived.
  if (ready <= 0) return ready == 0;
  char buf[16 * 1024];
  const auto n = ::recv(fd_, buf, sizeof(buf), 0);
  if (n <= 0) {
    disconnected_ = true;
    return false;
  }
  const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf),
                                           static_cast<std::size_t>(n));
  if (rv < 0) {
    disconnected_ = true;
    return false;
  }
  // Processing input can queue replies, such as acknowledgements of SETTINGS and PING, which have
  // to be written out.
  flush();
  return true;
}

bool Http2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  flush();
  while (!done()) {
    // done is asked once more, because the disconnect may be the very thing awaited.
    if (disconnected_) return done();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 50 ms: with 120 ms left, an idle connection is polled for about
    // 50, 50 and 20.
    read_once(static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
  }
  return true;
}

bool Http2Client::wait_closed(std::int32_t stream_id, std::chrono::milliseconds limit) {
  // An id that was never submitted gets an empty record here and waits out the limit.
  return run_until([&] { return streams_[stream_id].closed; }, limit);
}

bool Http2Client::wait_disconnected(std::chrono::milliseconds limit) {
  return run_until([&] { return disconnected_; }, limit);
}

}  // namespace plovrek::testing
