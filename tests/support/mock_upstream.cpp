/*
 * Runs a scripted HTTP/1.1 server on one background thread. The accept loop spawns a serve
 * coroutine per connection, which loops over its requests: parse, record, pick a response, write
 * it with answer(), then store the outcome in the recorded request. Tests set scripts and wait for
 * requests from their own thread, so one mutex guards scripts, makers, requests and the connection
 * count, and a condition variable wakes the waiters when a request is recorded or finished.
 */
#include "tests/support/mock_upstream.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <memory>

namespace plovrek::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

MockResponse MockResponse::json(std::string body, unsigned status) {
  return text(std::move(body), status, "application/json");
}

MockResponse MockResponse::text(std::string body, unsigned status, std::string content_type) {
  MockResponse response;
  response.status = status;
  response.headers.emplace_back("content-type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

// Each piece becomes one chunk, sent after its own delay. An empty list leaves `chunks` empty, and
// answer() then takes the content-length path instead of the chunked one.
MockResponse MockResponse::sse(std::vector<std::pair<Delay, std::string>> pieces) {
  MockResponse response;
  response.headers.emplace_back("content-type", "text/event-stream");
  response.chunks = std::move(pieces);
  return response;
}

// A non-empty `repeat` makes answer() send the piece over and over until a write fails.
MockResponse MockResponse::endless(std::string piece, std::string content_type) {
  MockResponse response;
  response.headers.emplace_back("content-type", std::move(content_type));
  response.repeat = std::move(piece);
  return response;
}

// Compares exactly and returns the first match. serve() stores the names lower-cased, so `name`
// has to be lower-case too.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

namespace {

// Completed means the whole answer was written, ClientClosed that a write failed or the peer was
// found gone, Dropped that the script cut the body before its last chunk.
enum class Outcome { Completed, ClientClosed, Dropped };

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Peeks without blocking, so a byte of a following request stays in the socket for the parser. A
// result of 0 is the peer's end of stream; EAGAIN or EWOULDBLOCK means open with nothing to read.
bool peer_closed(tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sleeps for `delay` while watching the connection; false when the client closed it meanwhile.
asio::awaitable<bool> pause(tcp::socket& socket, MockResponse::Delay delay) {
  if (delay.count() <= 0) co_return !peer_closed(socket);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(delay);
  // Whichever wait ends first cancels the other; index 1 is the socket becoming readable, through
  // either data or a close.
  auto first =
      co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    if (peer_closed(socket)) co_return false;
    // Data came, not a close. The timer keeps its expiry, so a 100 ms delay interrupted after 30
    // ms waits only the other 70. The socket isn't waited on again, as the unread bytes would make
    // it readable at once.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

asio::awaitable<bool> send(tcp::socket& socket, const std::string& bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// What a connection's task shares with the writes it leaves behind; all of it runs on the mock's
// thread. `alive` turns false when the task ends (the socket is gone then).
struct ConnectionState {
  bool alive = true;
  // Raised by serve() before each answer, which lets write_later() tell whether another request
  // came.
  std::uint64_t requests = 0;
};

// Writes `bytes` on the connection after `delay`, unless the connection's task ended meanwhile;
// `when_idle`: only if no request came meanwhile, closing the connection after them.
asio::awaitable<void> write_later(tcp::socket& socket, std::shared_ptr<const ConnectionState> state,
                                  MockResponse::Delay delay, std::string bytes, bool when_idle) {
  // If this is 1 now and a second request makes it 2 during the delay, a `when_idle` write is
  // given up.
  const std::uint64_t requests = state->requests;
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // `socket` refers to an object in serve()'s coroutine, so `alive` must be checked before
  // touching it. The shared state outlives that coroutine because this one holds its own pointer.
  if (!state->alive || (when_idle && state->requests != requests)) co_return;
  co_await send(socket, bytes);
  // The send suspends, and the connection's task may have ended in that time, hence the second
  // check.
  if (when_idle && state->alive) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
}

// Writes one response in one of three forms: an endless repeat, a body with its length, or timed
// chunks. The order of the checks matters: `repeat` wins over `chunks`, and `chunks` wins over
// `body`.
asio::awaitable<Outcome> answer(tcp::socket& socket, const MockResponse& response,
                                const std::shared_ptr<const ConnectionState>& state) {
  if (!co_await pause(socket, response.head_delay)) co_return Outcome::ClientClosed;
  std::string reason = response.reason;
  if (reason.empty()) {
    reason = std::string(http::obsolete_reason(static_cast<http::status>(response.status)));
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason);
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (!response.repeat.empty()) {
    bool announced = false;
    for (const auto& [name, value] : response.headers) {
      if (lower(name) == "content-length") announced = true;
    }
    if (!announced) head += "transfer-encoding: chunked\r\n";
    head += "\r\n";
    if (!co_await send(socket, head)) co_return Outcome::ClientClosed;
    // Without an announced length each piece is framed as a chunk, so "abc" goes out as
    // "3\r\nabc\r\n"; with one, the raw bytes are repeated.
    const std::string piece =
        announced ? response.repeat
                  : fmt::format("{:x}\r\n", response.repeat.size()) + response.repeat + "\r\n";
    // Only a failed write ends this loop, so an endless answer is never Completed.
    while (co_await send(socket, piece)) {
    }
    co_return Outcome::ClientClosed;
  }
  const bool chunked = !response.chunks.empty();
  if (chunked) {
    head += "transfer-encoding: chunked\r\n";
  } else if (response.status != 204 && response.status != 304) {
    head += fmt::format("content-length: {}\r\n", response.body.size());
  }
  if (response.close_after) head += "connection: close\r\n";
  head += "\r\n";
  // Head and body go out in a single write here. This is also the only path that sends the
  // `unasked` bytes.
  if (!chunked && response.body_delay.count() <= 0) {
    std::string whole = head + response.body;
    if (!co_await send(socket, whole)) co_return Outcome::ClientClosed;
    if (response.unasked_is_answer || !response.unasked.empty()) {
      // Detached, so serve() can read the next request while the delay runs. The bytes are passed
      // by value because `whole` and `response` may be gone by then.
      asio::co_spawn(socket.get_executor(),
                     write_later(socket, state, response.unasked_delay,
                                 response.unasked_is_answer ? std::move(whole) : response.unasked,
                                 response.unasked_when_idle),
                     asio::detached);
    }
    co_return Outcome::Completed;
  }
  // Sending the head alone lets the client see the status and headers before the body delay
  // starts.
  if (!co_await send(socket, head)) co_return Outcome::ClientClosed;
  if (!chunked) {
    if (!co_await pause(socket, response.body_delay)) co_return Outcome::ClientClosed;
    if (!co_await send(socket, response.body)) co_return Outcome::ClientClosed;
    co_return Outcome::Completed;
  }
  if (!co_await pause(socket, response.body_delay)) co_return Outcome::ClientClosed;
  for (const auto& [delay, piece] : response.chunks) {
    if (!co_await pause(socket, delay)) co_return Outcome::ClientClosed;
    if (piece.empty()) continue;  // an empty chunk would end the body
    if (!co_await send(socket, fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n")) {
      co_return Outcome::ClientClosed;
    }
  }
  // serve() closes the connection after this, so the client sees a chunked body without its
  // terminating chunk.
  if (response.drop_before_last_chunk) co_return Outcome::Dropped;
  if (!co_await send(socket, "0\r\n\r\n")) co_return Outcome::ClientClosed;
  co_return Outcome::Completed;
}

}  // namespace

struct MockUpstream::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, std::deque<MockResponse>> scripts;
  std::map<std::string, std::function<MockResponse(const RecordedRequest&)>> makers;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::thread thread;
  // Declared last, so destroyed first: the acceptor, then the io_context with the connection
  // coroutines, which hold plain pointers to this object.
  asio::io_context io;
  tcp::acceptor acceptor{io};

  // The returned index stays valid for finish(), as entries are only ever appended; a reference
  // would not survive the vector's growth.
  std::size_t record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    changed.notify_all();
    return requests.size() - 1;
  }

  // A Dropped outcome leaves both flags false, but `ended` is set in every case.
  void finish(std::size_t index, Outcome outcome) {
    std::lock_guard lock(mutex);
    requests[index].completed = outcome == Outcome::Completed;
    requests[index].client_closed = outcome == Outcome::ClientClosed;
    requests[index].ended = std::chrono::steady_clock::now();
    changed.notify_all();
  }

  MockResponse script_for(std::string_view target, const RecordedRequest& request) {
    // Scripts are keyed by path alone: "/a?x=1" looks up "/a".
    const std::string path(target.substr(0, target.find('?')));
    std::unique_lock lock(mutex);
    if (auto maker = makers.find(path); maker != makers.end()) {
      // The maker is copied and called without the lock, so it may take its time or call the
      // mock's own methods.
      auto make = maker->second;
      lock.unlock();
      return make(request);
    }
    auto found = scripts.find(path);
    if (found == scripts.end() || found->second.empty()) {
      return MockResponse::text("no script for " + path, 404);
    }
    MockResponse response = found->second.front();
    // The last response stays and repeats: a script of A, B answers A, B, B and so on.
    if (found->second.size() > 1) found->second.pop_front();
    return response;
  }

  asio::awaitable<void> serve(tcp::socket socket, std::uint64_t connection) {
    auto state = std::make_shared<ConnectionState>();
    // Marks the state dead on every way out of serve(), including when the io_context destroys the
    // suspended coroutine. As a local it is destroyed before the `socket` parameter.
    struct Ended {
      std::shared_ptr<ConnectionState> state;
      ~Ended() { state->alive = false; }
    } ended{state};
    // Lives across requests, because a read may take in bytes of the next one; the parser is new
    // for each message.
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t{1} << 28);
      auto [ec, n] =
          co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      request.time = std::chrono::steady_clock::now();
      request.connection = connection;
      const bool keep_alive = message.keep_alive();
      // Recorded before the answer is chosen, so a test can wait for a request whose answer is
      // still delayed.
      const std::size_t index = record(request);
      const MockResponse response = script_for(message.target(), request);
      ++state->requests;
      const Outcome outcome = co_await answer(socket, response, state);
      finish(index, outcome);
      if (outcome != Outcome::Completed || response.close_after || !keep_alive) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::uint64_t connection;
      {
        std::lock_guard lock(mutex);
        // Numbers start at 1, so requests with the same number shared a connection.
        connection = ++connections;
      }
      // Turns off Nagle's algorithm, so small pieces aren't held back and the scripted delays stay
      // visible to the client.
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io, serve(std::move(socket), connection), asio::detached);
    }
  }
};

MockUpstream::MockUpstream(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so that run() has work and doesn't return immediately.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

MockUpstream::~MockUpstream() {
  impl_->io.stop();
  // After the join nothing runs on the io_context, so Impl can destroy it along with the
  // coroutines still suspended.
  impl_->thread.join();
}

std::string MockUpstream::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void MockUpstream::on(const std::string& path, MockResponse response) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier script for the path with one response that repeats. A maker set for the
  // same path still takes precedence.
  impl_->scripts[path] = {std::move(response)};
}

void MockUpstream::on_sequence(const std::string& path, std::vector<MockResponse> responses) {
  std::lock_guard lock(impl_->mutex);
  // An empty sequence makes the path answer 404, like one without a script.
  impl_->scripts[path] = std::deque<MockResponse>(responses.begin(), responses.end());
}

void MockUpstream::on_request(const std::string& path,
                              std::function<MockResponse(const RecordedRequest&)> make) {
  std::lock_guard lock(impl_->mutex);
  impl_->makers[path] = std::move(make);
}

std::vector<RecordedRequest> MockUpstream::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t MockUpstream::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool MockUpstream::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  // Counts recorded requests, whether or not their answers have finished.
  return wait_until([count](const auto& requests) { return requests.size() >= count; }, timeout);
}

bool MockUpstream::wait_until(
    const std::function<bool(const std::vector<RecordedRequest>&)>& predicate,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate runs with the mutex held, so it must use only its argument; calling requests()
  // from it would deadlock. It is checked before the first wait, and on timeout its last verdict
  // is returned.
  return impl_->changed.wait_for(lock, timeout, [&] { return predicate(impl_->requests); });
}

}  // namespace plovrek::testing
