#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "server/connection_registry.hpp"
#include "server/http/timeouts.hpp"
#include "server/http2/stream.hpp"
#include "server/http2/wakeup.hpp"
#include "server/router.hpp"
#include "server/task_tracker.hpp"
#include "utils/descriptor_budget.hpp"

struct nghttp2_session;

namespace plovrek::server::http2 {

// Initial SETTINGS of every connection.
inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
inline constexpr std::uint32_t kInitialStreamWindow = 1u << 20;    // 1 MiB per stream
inline constexpr std::int32_t kConnectionWindow = 16 << 20;        // 16 MiB per connection
inline constexpr std::uint32_t kMaxHeaderListBytes = 64u * 1024u;  // as over HTTP/1.1

// One HTTP/2 connection (prior knowledge, clear text) served by an nghttp2 server session. The
// session, its loops and its streams' handlers all run on the connection's worker (the socket's
// executor): a read loop feeds the session, a write loop sends what it produces, and every
// complete request runs its route as a coroutine of its own and hands the answer back.
//
// Time-outs (http::ClientTimeouts): a connection with no open stream is closed with a GOAWAY
// after keep_alive_idle; one whose writes make no progress for `send` (a socket write that does
// not complete, or answer bytes held back by a zero connection window) is closed; a stream whose
// answer bytes are held back by its own zero window for `send`, with no frame either way for
// http2_stream_idle, or whose request body stalls for body_read, is reset with CANCEL and its
// handler cancelled, which ends its upstream call. A failure (an exception) is contained to its
// stream, or failing that to the connection, and logged once.
//
// Each admitted stream holds a lease of `budget` (http::lease_for_request); a stream the budget
// has no room for is reset with REFUSED_STREAM, which tells the client it may retry it.
class Http2Session : public Connection, public std::enable_shared_from_this<Http2Session> {
 public:
  // `received` holds the bytes already read (the client preface, or part of what follows).
  Http2Session(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer received,
               std::shared_ptr<const Router> router, std::shared_ptr<TaskTracker> background,
               utils::DescriptorBudget& budget,
               const http::ClientTimeouts& timeouts = http::client_timeouts());
  ~Http2Session() override;
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves until the session is over (both sides done, or the drain finished) or the client is
  // gone; then the handlers still running are cancelled and awaited. Never throws.
  boost::asio::awaitable<void> run();

  // With open streams: shutdown notice, then after one round trip the final GOAWAY; open streams
  // run to their end. Without: the final GOAWAY at once, and the connection closes.
  void begin_drain() override;
  // Resets the open streams and closes.
  void force_close() override;

  struct Callbacks;  // nghttp2's callbacks, in the source file

 private:
  using Executor = boost::asio::any_io_executor;
  using Clock = std::chrono::steady_clock;

  bool start_session();
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<bool> write_out(std::string_view bytes);
  bool feed(const std::uint8_t* data, std::size_t size);
  void finish_streams() noexcept;
  void close_socket() noexcept;

  // Time-outs: one timer, armed for the earliest deadline; activity only moves deadlines later,
  // so a deadline that starts earlier than the armed one re-arms it.
  void schedule_watchdog(Clock::time_point at);
  void on_watchdog() noexcept;
  void enforce_timeouts();
  Clock::time_point next_deadline() const;
  bool answer_held_back() const;
  void note_held_back();
  // Starts the stall of each stream whose answer bytes wait for its own window.
  void note_stalled_streams();

  // Ends the server's part of a stream now: resets it with `code`, cancels its handler, closes
  // its streamed body. The stream stays known until nghttp2 closes it.
  void cut(Stream& stream, std::uint32_t code) noexcept;
  // Contains a failure: the stream (when known) is reset with INTERNAL_ERROR, and logged once.
  void fail_stream(std::int32_t id, std::string_view what) noexcept;
  // Gives up the connection after a failure or a send time-out.
  void abandon() noexcept;

  void drain_now();
  void send_final_goaway();

  // Request side.
  Stream* open_stream(std::int32_t id);
  void on_request_head(Stream& stream);
  void on_request_body(Stream& stream, const std::uint8_t* data, std::size_t size);
  void on_request_end(Stream& stream);
  void on_stream_closed(std::int32_t id);
  void start_handler(const std::shared_ptr<Stream>& stream);
  void on_handler_done(const std::shared_ptr<Stream>& stream, std::exception_ptr error,
                       std::optional<http::Response> answer) noexcept;

  // Answer side.
  void answer(Stream& stream, http::Response response);
  boost::asio::awaitable<void> pump_stream(std::shared_ptr<Stream> stream);
  void resume(Stream& stream);

  Executor executor_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer received_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<TaskTracker> background_;
  utils::DescriptorBudget& budget_;
  const http::ClientTimeouts timeouts_;

  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Wakeup write_wakeup_;
  Wakeup handlers_wakeup_;
  std::size_t running_handlers_ = 0;
  boost::asio::steady_timer drain_timer_;
  bool drain_requested_ = false;
  bool draining_ = false;
  bool final_goaway_sent_ = false;
  bool closing_ = false;  // the idle time-out's GOAWAY is on its way; the session ends after it
  bool lost_ = false;     // the socket failed or the client left

  boost::asio::steady_timer watchdog_;
  Clock::time_point watchdog_at_;
  bool watchdog_armed_ = false;
  bool watchdog_stopped_ = false;
  Clock::time_point idle_since_;                    // since no stream is open
  std::optional<Clock::time_point> write_since_;    // a socket write waits, since its last progress
  std::optional<Clock::time_point> blocked_since_;  // answer bytes wait for the connection window
};

}  // namespace plovrek::server::http2
