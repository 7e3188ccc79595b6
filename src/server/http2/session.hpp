#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "server/connection_registry.hpp"
#include "server/http2/stream.hpp"
#include "server/http2/wakeup.hpp"
#include "server/router.hpp"
#include "server/task_tracker.hpp"

struct nghttp2_session;

namespace plovrek::server::http2 {

// Initial SETTINGS of every connection.
inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
inline constexpr std::uint32_t kInitialStreamWindow = 1u << 20;    // 1 MiB per stream
inline constexpr std::int32_t kConnectionWindow = 16 << 20;        // 16 MiB per connection
inline constexpr std::uint32_t kMaxHeaderListBytes = 64u * 1024u;  // as over HTTP/1.1

// One HTTP/2 connection (prior knowledge, clear text) served by an nghttp2 server session. The
// session is driven from the connection's strand only: a read loop feeds it, a write loop sends
// what it produces. Every complete request runs its route on a strand of its own and posts the
// answer back. The socket's executor must be the connection's strand.
class Http2Session : public Connection, public std::enable_shared_from_this<Http2Session> {
 public:
  // `received` holds the bytes already read (the client preface, or part of what follows).
  Http2Session(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer received,
               std::shared_ptr<const Router> router, std::shared_ptr<TaskTracker> background);
  ~Http2Session() override;
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves until the session is over (both sides done, or the drain finished) or the client is
  // gone; then the handlers still running are cancelled and awaited.
  boost::asio::awaitable<void> run();

  // Shutdown notice, then after one round trip the final GOAWAY; open streams run to their end.
  void begin_drain() override;
  // Resets the open streams and closes.
  void force_close() override;

  struct Callbacks;  // nghttp2's callbacks, in the source file

 private:
  using Executor = boost::asio::any_io_executor;

  bool start_session();
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  bool feed(const std::uint8_t* data, std::size_t size);
  void finish_streams();
  void close_socket();

  void drain_now();
  void send_final_goaway();

  // Request side.
  Stream* open_stream(std::int32_t id);
  void on_request_head(Stream& stream);
  void on_request_body(Stream& stream, const std::uint8_t* data, std::size_t size);
  void on_request_end(Stream& stream);
  void on_stream_closed(std::int32_t id);
  void start_handler(const std::shared_ptr<Stream>& stream);
  void on_handler_done(const std::shared_ptr<Stream>& stream, std::optional<http::Response> answer);

  // Answer side.
  void answer(Stream& stream, http::Response response);
  boost::asio::awaitable<void> pump_stream(std::shared_ptr<Stream> stream);
  void resume(Stream& stream);

  Executor strand_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer received_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<TaskTracker> background_;

  // Everything below is touched on the strand only.
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Wakeup write_wakeup_;
  Wakeup handlers_wakeup_;
  std::size_t running_handlers_ = 0;
  boost::asio::steady_timer drain_timer_;
  bool drain_requested_ = false;
  bool draining_ = false;
  bool final_goaway_sent_ = false;
  bool lost_ = false;  // the socket failed or the client left
};

}  // namespace plovrek::server::http2
