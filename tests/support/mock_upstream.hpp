#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace plovrek::testing {

// One scripted answer of the mock upstream.
struct MockResponse {
  using Delay = std::chrono::milliseconds;

  unsigned status = 200;
  std::string reason;  // empty: the standard phrase of the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     // sent with content-length unless `chunks` is set
  Delay head_delay{0};  // before the status line
  Delay body_delay{0};  // between the head and the body
  // A chunked body: each piece sent as one chunk after its delay.
  std::vector<std::pair<Delay, std::string>> chunks;
  bool drop_before_last_chunk = false;  // close instead of sending the terminating chunk
  bool close_after = false;             // close the connection after the answer
  // Sent after the head again and again until the client leaves: an endless body, chunked
  // unless `headers` announce a content-length (then raw bytes, whatever the length says).
  std::string repeat;
  // Bytes nobody asked for, written on the connection `unasked_delay` after a plain answer (one
  // with a content-length and no body delay) while the connection serves on: a duplicate of
  // the answer when `unasked_is_answer`, else `unasked` itself (a stray CRLF). With
  // `unasked_when_idle` they are written only if no request came meanwhile, and the connection
  // is closed after them, as a server that gives up on an idle connection does with a "408".
  std::string unasked;
  bool unasked_is_answer = false;
  bool unasked_when_idle = false;
  Delay unasked_delay{0};

  static MockResponse json(std::string body, unsigned status = 200);
  static MockResponse text(std::string body, unsigned status,
                           std::string content_type = "text/plain");
  // A text/event-stream answer; each piece is raw event-stream text ("data: x\n\n").
  static MockResponse sse(std::vector<std::pair<Delay, std::string>> pieces);
  // An endless body of `piece` repeated, under the given content type.
  static MockResponse endless(std::string piece, std::string content_type);
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  std::chrono::steady_clock::time_point time;
  std::uint64_t connection = 0;  // which accepted connection carried it (from 1)
  bool completed = false;        // the whole answer was written
  bool client_closed = false;    // the client closed before the answer was complete
  std::chrono::steady_clock::time_point ended;  // when the answer completed or the client left

  std::optional<std::string> header(std::string_view name) const;
};

// A loopback HTTP/1.1 upstream on 127.0.0.1 (port 0 by default) with its own thread and io_context.
// Tests script answers per path and inspect what arrived.
class MockUpstream {
 public:
  // Listens on 127.0.0.1; port 0 picks a free one.
  explicit MockUpstream(std::uint16_t port = 0);
  ~MockUpstream();
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path) const;

  // Every request to `path` gets this answer.
  void on(const std::string& path, MockResponse response);
  // Successive requests get successive answers; the last one repeats.
  void on_sequence(const std::string& path, std::vector<MockResponse> responses);
  // Every request to `path` gets what `make` builds from it (an echo of the body, say). `make`
  // runs on the mock's own thread.
  void on_request(const std::string& path,
                  std::function<MockResponse(const RecordedRequest&)> make);

  std::vector<RecordedRequest> requests() const;
  std::size_t connection_count() const;
  // Waits until at least `count` requests arrived.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until the predicate holds over the recorded requests.
  bool wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace plovrek::testing
