#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace plovrek::testing {

// What one stream of an Http2Client received.
struct Http2StreamResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // without `:status`
  std::string body;
  // Each DATA payload as it arrived.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
  bool closed = false;
  std::uint32_t close_error = 0;  // the RST_STREAM code, 0 (NO_ERROR) after a normal end
  bool reset_by_server = false;

  std::optional<std::string> header(std::string_view name) const;
};

// How an Http2Client treats flow control, for tests of clients that hold answers back.
struct Http2ClientOptions {
  std::size_t first_write_piece = 0;  // as in Http2Client's constructor
  // SETTINGS_INITIAL_WINDOW_SIZE announced (nghttp2's 65,535 when unset); 0 keeps every answer's
  // DATA from being sent.
  std::optional<std::uint32_t> initial_window{};
  // Sends no WINDOW_UPDATE: once 65,535 bytes of DATA arrived, the connection window stays shut.
  bool no_window_updates = false;
};

// A small blocking HTTP/2 client (prior knowledge, clear text) on nghttp2's client side, over one
// loopback connection, for tests that need several streams on one connection. Single-threaded:
// nothing happens between calls of run_until.
class Http2Client {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects to 127.0.0.1:port and sends the preface and SETTINGS; with `first_write_piece`, in
  // pieces of that many bytes 20 ms apart (to split the preface over the server's reads).
  explicit Http2Client(std::uint16_t port, std::size_t first_write_piece = 0);
  Http2Client(std::uint16_t port, const Http2ClientOptions& options);
  ~Http2Client();
  Http2Client(const Http2Client&) = delete;
  Http2Client& operator=(const Http2Client&) = delete;

  // Opens a stream; the id. A body, when given, is sent whole with END_STREAM. With
  // `keep_open`, the request body stays open (the stream waits for send_body).
  std::int32_t submit(std::string method, std::string path, Headers headers = {},
                      std::optional<std::string> body = std::nullopt, bool keep_open = false);
  // Adds bytes to a kept-open request body; `end` ends it.
  void send_body(std::int32_t stream_id, std::string bytes, bool end);
  // Resets a stream (CANCEL by default).
  void reset(std::int32_t stream_id, std::uint32_t error_code = 8);
  // Sends raw bytes on the socket, outside nghttp2.
  void send_raw(std::string_view bytes);

  // Exchanges frames until `done` holds, the connection ends or `limit` passes; `done`'s verdict.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool wait_closed(std::int32_t stream_id,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until the server ends the connection.
  bool wait_disconnected(std::chrono::milliseconds limit = std::chrono::seconds(5));

  const Http2StreamResult& stream(std::int32_t stream_id) { return streams_[stream_id]; }
  bool goaway_received() const { return goaways_ > 0; }
  int goaway_count() const { return goaways_; }
  std::int32_t last_goaway_stream_id() const { return last_goaway_stream_id_; }
  bool disconnected() const { return disconnected_; }
  // SETTINGS the server announced (identifier to value).
  const std::map<int, std::uint32_t>& server_settings() const { return server_settings_; }

  struct Callbacks;

 private:
  struct OpenBody {
    std::string data;
    std::size_t offset = 0;
    bool end = false;
  };

  void flush();
  bool read_once(int timeout_ms);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Http2StreamResult> streams_;
  std::map<std::int32_t, std::unique_ptr<OpenBody>> bodies_;
  std::map<int, std::uint32_t> server_settings_;
  int goaways_ = 0;
  std::int32_t last_goaway_stream_id_ = -1;
  bool disconnected_ = false;
};

}  // namespace plovrek::testing
