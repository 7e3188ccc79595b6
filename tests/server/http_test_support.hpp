#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/http_server.hpp"
#include "server/router.hpp"
#include "server/task_tracker.hpp"

namespace plovrek::server::testing {

// An io_context run by a few threads for the duration of a test.
// A worker for a test: an io_context run by one thread of its own.
class TestWorker {
 public:
  TestWorker();
  ~TestWorker();
  boost::asio::io_context& context() { return io_; }
  // Lets the context run out of work and joins the thread; after `limit` the context is
  // stopped instead. True when it ran out of work by itself.
  bool join(std::chrono::milliseconds limit);

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  bool joined_ = false;
};

// An HttpServer on 127.0.0.1, an ephemeral port, serving `router`.
class TestServer {
 public:
  explicit TestServer(Router router);
  ~TestServer();

  std::uint16_t port() const { return port_; }
  HttpServer& server() { return *server_; }
  std::shared_ptr<TaskTracker> background() { return background_; }
  boost::asio::io_context& context() { return io_.context(); }

  // Begins the drain; then waits for run() to complete.
  void shutdown();
  bool wait_stopped(std::chrono::milliseconds limit);

 private:
  TestWorker io_;
  std::shared_ptr<TaskTracker> background_;
  std::shared_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

using ParsedResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A blocking loopback client over one connection.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  void send(std::string_view bytes);
  // Reads one response; nothing on error or end of stream.
  std::optional<ParsedResponse> read_response();
  // Reads raw bytes until `needle` has been seen or the limit passed; gives everything read.
  std::string read_until(std::string_view needle, std::chrono::milliseconds limit);
  // True when the server closed the connection (end of stream or reset) within the limit.
  bool closed_by_server(std::chrono::milliseconds limit);
  void close();
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Header names of a parsed response, as written on the wire.
std::vector<std::string> header_names(const ParsedResponse& response);

// Waits `delay` on the calling coroutine's executor, ignoring the timer's error (a cancelled wait).
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay);

// A handler that answers 200 with the text `body` after `delay`.
Handler delayed(std::string body, std::chrono::milliseconds delay);

}  // namespace plovrek::server::testing
