/*
 * Runs an HTTP server on a background thread for a test and gives blocking helpers to talk to it.
 * TestServer binds a loopback listener, spawns the server's run() on its worker's context and
 * learns from the shared stopped_ flag that run() has returned. RawClient makes synchronous calls
 * on an io_context of its own, and bytes received beyond one parsed response wait in buffer_ for
 * the next read.
 */
#include "tests/server/http_test_support.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace plovrek::server::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Members are initialised in declaration order, so the work guard exists before the thread enters
// run(); without it run() could find no work and return at once.
TestWorker::TestWorker() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

bool TestWorker::join(std::chrono::milliseconds limit) {
  // The thread can be joined only once, so a later call must leave here without touching it.
  if (joined_) return true;
  // With the guard gone, run() returns after the last pending work, and the loop below sees the
  // context as stopped.
  guard_.reset();
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ran_out = true;
  while (!io_.stopped()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ran_out = false;
      // Gives up on pending work, so that the join below does not wait for a timer or read that
      // never completes. A handler already running still has to return first.
      io_.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
  joined_ = true;
  return ran_out;
}

// Destroying a std::thread that is still joinable terminates the process, so an unjoined worker is
// stopped and joined here, without letting its work run out.
TestWorker::~TestWorker() {
  if (!joined_) {
    io_.stop();
    thread_.join();
  }
}

TestServer::TestServer(Router router) : background_(TaskTracker::create()) {
  tcp::acceptor acceptor(io_.context());
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  // Port 0 lets the system pick a free port at bind; the number must be read before the acceptor
  // is moved into the server.
  port_ = acceptor.local_endpoint().port();
  server_ = HttpServer::create(std::move(acceptor),
                               std::make_shared<const Router>(std::move(router)), background_);
  // Members are destroyed in reverse order, so a coroutine frame still held by io_ outlives the
  // members server_ and stopped_. The captured shared pointers keep both objects alive for it.
  asio::co_spawn(
      io_.context(),
      [server = server_, stopped = stopped_]() -> asio::awaitable<void> {
        co_await server->run();
        stopped->store(true);
      },
      asio::detached);
}

// A run() that does not complete costs about 6 seconds: 3 in wait_stopped() and 3 in join(), which
// then stops the context.
TestServer::~TestServer() {
  server_->close_connections();
  wait_stopped(std::chrono::milliseconds(3000));
  io_.join(std::chrono::milliseconds(3000));
}

void TestServer::shutdown() { server_->begin_shutdown(); }

bool TestServer::wait_stopped(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stopped_->load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

RawClient::RawClient(std::uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void RawClient::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

std::optional<ParsedResponse> RawClient::read_response() {
  boost::beast::http::response_parser<boost::beast::http::string_body> parser;
  // Beast refuses response bodies over 8 MiB by default; this raises the limit to 64 MiB.
  parser.body_limit(64 * 1024 * 1024);
  boost::system::error_code ec;
  boost::beast::http::read(socket_, buffer_, parser, ec);
  if (ec) return std::nullopt;
  return parser.release();
}

namespace {
// Waits until the socket is readable or the limit passed.
bool readable_within(tcp::socket& socket, std::chrono::milliseconds limit) {
  pollfd pfd{socket.native_handle(), POLLIN, 0};
  // poll() also reports a hang-up or a socket error, so a closed connection counts as readable and
  // the read that follows gets the error.
  return ::poll(&pfd, 1, static_cast<int>(limit.count())) > 0;
}
}  // namespace

std::string RawClient::read_until(std::string_view needle, std::chrono::milliseconds limit) {
  // Bytes that an earlier read_response() took in but did not parse come first; they have left the
  // socket and would otherwise be lost.
  std::string seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On time-out, end of stream or error the text read so far is returned, so the caller must
    // check for the needle itself.
    if (left.count() <= 0 || !readable_within(socket_, left)) break;
    char chunk[4096];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    seen.append(chunk, n);
  }
  return seen;
}

// Data that still arrives is read and dropped; only a read error, which includes end of stream,
// counts as closed. The deadline is fixed at the start, so a server that keeps sending cannot
// extend it.
bool RawClient::closed_by_server(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable_within(socket_, left)) return false;
    char chunk[4096];
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(chunk), ec);
    if (ec) return true;
  }
}

void RawClient::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

std::vector<std::string> header_names(const ParsedResponse& response) {
  std::vector<std::string> names;
  for (const auto& field : response) names.emplace_back(field.name_string());
  return names;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Handler delayed(std::string body, std::chrono::milliseconds delay) {
  return [body, delay](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // Unlike sleep_for(), a cancelled wait throws here, so the handler then ends without an
    // answer.
    co_await timer.async_wait(asio::use_awaitable);
    co_return http::Response::with_body(200, "text/plain", body);
  };
}

}  // namespace plovrek::server::testing
