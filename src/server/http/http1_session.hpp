#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "server/connection_registry.hpp"
#include "server/http/http1_parser.hpp"
#include "server/router.hpp"
#include "server/task_tracker.hpp"
#include "utils/descriptor_budget.hpp"

namespace plovrek::server::http {

// One HTTP/1.1 connection: read a head, check it, read the body, run the route, write the
// answer, and again while the connection is kept alive. The socket's executor is the
// connection's worker: every step, and the drain calls posted to it, run there. The client time-outs (client_timeouts()) close a connection that makes no progress.
// Each admitted request holds a lease of `budget` (lease_for_request); one the budget has no
// room for is answered 503 with retry-after.
class Http1Session : public Connection, public std::enable_shared_from_this<Http1Session> {
 public:
  using Clock = std::chrono::steady_clock;

  // `head_deadline` is when the first request's head must be complete: the head time-out counted
  // from the accept.
  Http1Session(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
               std::shared_ptr<const Router> router, std::shared_ptr<TaskTracker> background,
               utils::DescriptorBudget& budget, Clock::time_point head_deadline);

  // Serves until the client leaves, an answer closes the connection, a time-out passes or the
  // drain ends it. Never throws.
  boost::asio::awaitable<void> run();

  void begin_drain() override;
  void force_close() override;

 private:
  enum class After { KeepAlive, Linger, Close };
  // Idle and Head are cut short by the drain; a request whose head is complete runs to its end.
  enum class Phase { Idle, Head, Request };

  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<After> serve_one();
  boost::asio::awaitable<After> refuse(const Http1RequestParser& parser, unsigned version);
  // Hands a request whose body failed to read, with what arrived of it, to a route that answers
  // such requests; the connection closes after the answer.
  boost::asio::awaitable<After> answer_body_error(const Route& route, Request request,
                                                  RequestContext context, std::string partial_body,
                                                  std::string error, unsigned version);
  boost::asio::awaitable<Response> run_handler(const Route& route, Request request,
                                               RequestContext context);
  // Runs the handler while the socket is watched: a client that leaves cancels the run. The
  // watch's read is left in flight when the handler ends and becomes the next request's read.
  boost::asio::awaitable<Response> run_watched_handler(const Route& route, Request request,
                                                       RequestContext context);
  boost::asio::awaitable<void> watch_peer();
  // One read into buffer_, or the wait for the read in flight. An end of stream or an error is
  // remembered in peer_closed_.
  boost::asio::awaitable<boost::system::error_code> read_more();
  // Starts a read into buffer_ that completes in on_read_done; none when one is in flight, the
  // peer has closed or buffer_ holds enough of a next request.
  void start_read();
  void on_read_done(boost::system::error_code ec, std::size_t n);
  // Waits for the read in flight. Cancelling the wait leaves the read in flight.
  boost::asio::awaitable<boost::system::error_code> wait_for_read();
  // Ends the read in flight, keeping what it brought: buffer_ may be parsed only without one.
  boost::asio::awaitable<void> settle_read();
  // Writes the buffers in turn under the send time-out; false when writing failed.
  boost::asio::awaitable<bool> send(boost::asio::const_buffer first,
                                    boost::asio::const_buffer second = {},
                                    boost::asio::const_buffer third = {});
  // Writes the answer; `close` comes back true when the connection must close after it. False
  // when writing failed.
  boost::asio::awaitable<bool> write_response(Response& response, bool& close, unsigned version);
  boost::asio::awaitable<bool> write_stream_body(StreamBody& body, bool chunked);
  boost::asio::awaitable<void> linger_close();
  boost::asio::awaitable<void> discard_input();
  // Closes the socket once the deadline has passed; ends only when cancelled.
  boost::asio::awaitable<void> enforce_deadline();
  void set_deadline(Clock::time_point deadline);
  void clear_deadline() { deadline_ = Clock::time_point::max(); }
  void close_socket();

  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<TaskTracker> background_;
  utils::DescriptorBudget& budget_;
  // Touched only on the socket's executor. The timer wakes at or before deadline_.
  boost::asio::steady_timer deadline_timer_;
  Clock::time_point deadline_;
  Phase phase_ = Phase::Head;
  bool first_request_ = true;
  bool answer_started_ = false;  // of the current request
  // The client's end of stream (or an error) was seen. The reactor reports the end of a stream
  // once: a read after it waits for a readiness that never comes, so it must not be issued.
  bool peer_closed_ = false;
  bool draining_ = false;
  // The read started by start_read, into buffer_; buffer_ is not touched while it is in flight.
  bool read_in_flight_ = false;
  std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> read_waiter_;
  // While a handler runs, the serving coroutine's cancellation: the watch's read emits it when
  // the client leaves.
  bool handler_running_ = false;
  bool peer_left_handler_ = false;
  std::shared_ptr<RequestCancellation> handler_request_cancellation_;
  boost::asio::cancellation_signal handler_cancel_;
};

}  // namespace plovrek::server::http
