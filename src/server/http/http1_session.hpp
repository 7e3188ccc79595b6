#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "server/connection_registry.hpp"
#include "server/router.hpp"
#include "server/task_tracker.hpp"

namespace plovrek::server::http {

// One HTTP/1.1 connection: read a head, check it, read the body, run the route, write the
// answer, and again while the connection is kept alive. The socket's executor must be a strand:
// every step, and the drain calls posted to it, run there.
class Http1Session : public Connection, public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
               std::shared_ptr<const Router> router, std::shared_ptr<TaskTracker> background);

  // Serves until the client leaves, an answer closes the connection, or the drain ends it.
  boost::asio::awaitable<void> run();

  void begin_drain() override;
  void force_close() override;

 private:
  enum class After { KeepAlive, Linger, Close };

  boost::asio::awaitable<After> serve_one();
  boost::asio::awaitable<Response> run_handler(const Route& route, Request request,
                                               RequestContext context);
  boost::asio::awaitable<void> watch_peer();
  // Writes the answer; `close` comes back true when the connection must close after it. False
  // when writing failed.
  boost::asio::awaitable<bool> write_response(Response& response, bool& close, unsigned version);
  boost::asio::awaitable<bool> write_stream_body(StreamBody& body, bool chunked);
  boost::asio::awaitable<void> linger_close();
  boost::asio::awaitable<void> discard_input();
  void close_socket();

  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<TaskTracker> background_;
  // Touched only on the strand.
  bool idle_ = false;
  bool draining_ = false;
};

}  // namespace plovrek::server::http
