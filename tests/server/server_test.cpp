/*
 * Exercises the listener and the shutdown of the server over real loopback sockets. The bind tests
 * run coroutines on a worker through run_on() and feed them chosen addresses. The drain tests
 * start requests of different lengths, begin a shutdown by a call or by a process signal, and
 * check what each connection sees. They depend on order: a connection must be accepted and its
 * request under way before the shutdown starts, hence the short sleeps.
 */
#include "server/server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "tests/server/http_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::delayed;
using ::testing::HasSubstr;
using testing::RawClient;
using testing::TestServer;
using testing::TestWorker;

// Hands a coroutine to the worker's context and blocks the caller until it has a result. Call it
// from the test thread: blocking the thread that runs the context would keep the task from
// running.
template <class T>
T run_on(TestWorker& io, asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      io.context(),
      [&promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
        promise.set_value(co_await std::move(task));
      },
      asio::detached);
  return future.get();
}

// The host and port passed to the resolver are ignored, so each endpoint carries its own port. The
// coroutine reads the list through the lambda object, which therefore has to outlive it.
Resolver fixed_addresses(std::vector<tcp::endpoint> endpoints) {
  return [endpoints](std::string, std::uint16_t)
             -> asio::awaitable<std::expected<std::vector<tcp::endpoint>, error::IoError>> {
    co_return endpoints;
  };
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// An address of a documentation network, present on no test machine.
tcp::endpoint unassigned() { return {asio::ip::make_address("192.0.2.1"), 0}; }

TEST(BindListener, PortInUseNamesThePort) {
  TestWorker io;
  // Port 0 lets the system choose a free port, and the open acceptor keeps it occupied for the
  // whole test.
  tcp::acceptor taken(io.context(), loopback(0));
  auto port = taken.local_endpoint().port();
  auto result = run_on(io, bind_listener("127.0.0.1", port));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            fmt::format("Port {} is already in use. Stop the other process or pick a different "
                        "port (set --port or PLOVREK_PORT).",
                        port));
  io.join(1s);
}

TEST(BindListener, TriesEachAddressInOrderAndReportsTheLastFailure) {
  TestWorker io;
  tcp::acceptor taken(io.context(), loopback(0));
  auto taken_port = taken.local_endpoint().port();

  // The first address cannot be bound, the second can.
  auto bound = run_on(io, bind_listener("dual", 0, fixed_addresses({unassigned(), loopback(0)})));
  ASSERT_TRUE(bound) << bound.error().text;
  EXPECT_EQ(bound->local_endpoint().address().to_string(), "127.0.0.1");

  auto in_use_last = run_on(
      io, bind_listener("h", taken_port, fixed_addresses({unassigned(), loopback(taken_port)})));
  ASSERT_FALSE(in_use_last);
  EXPECT_THAT(in_use_last.error().text, HasSubstr("is already in use"));

  // The same two failures in the opposite order: now the address that the machine lacks comes
  // last, so its error (99 on Linux, address not available) is reported instead of the port in
  // use.
  auto unassigned_last = run_on(
      io, bind_listener("h", taken_port, fixed_addresses({loopback(taken_port), unassigned()})));
  ASSERT_FALSE(unassigned_last);
  EXPECT_THAT(unassigned_last.error().text, HasSubstr("(os error 99)"));

  // With no address tried there is no last failure to report, so an empty list has a message of
  // its own.
  auto nothing = run_on(io, bind_listener("h", 1, fixed_addresses({})));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text, "could not resolve to any address");

  Resolver failing = [](std::string, std::uint16_t)
      -> asio::awaitable<std::expected<std::vector<tcp::endpoint>, error::IoError>> {
    co_return std::unexpected(error::IoError::other("Host not found (authoritative)"));
  };
  auto unresolved = run_on(io, bind_listener("nowhere", 1, failing));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text, "Host not found (authoritative)");
  io.join(1s);
}

TEST(BindListener, IpLiteralResolvesToExactlyThatAddress) {
  TestWorker io;
  auto endpoints = run_on(io, resolve_system("127.0.0.1", 8080));
  ASSERT_TRUE(endpoints);
  ASSERT_EQ(endpoints->size(), 1u);
  EXPECT_EQ((*endpoints)[0], loopback(8080));
  io.join(1s);
}

// The routes differ in how long they keep a connection busy: /fast not at all, /slow 300 ms,
// /stream about 240 ms for four chunks 60 ms apart, and /hang 60 s. The last is longer than the 10
// s waits below, so a close seen there cannot come from a finished answer.
Router drain_router() {
  Router router;
  router.add("GET", "/fast", delayed("fast", 0ms));
  router.add("GET", "/slow", delayed("slow", 300ms));
  router.add("GET", "/stream",
             [](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
               auto executor = co_await asio::this_coro::executor;
               auto [sender, receiver] = http::make_chunk_channel(executor);
               // A separate coroutine produces the chunks, so the handler can return the response
               // while the body is still being made. co_spawn keeps the lambda and its sender
               // until the loop ends; the sender then goes away, which ends the stream.
               asio::co_spawn(
                   executor,
                   [sender = std::move(sender)]() mutable -> asio::awaitable<void> {
                     asio::steady_timer timer(co_await asio::this_coro::executor);
                     for (int i = 0; i < 4; ++i) {
                       timer.expires_after(60ms);
                       co_await timer.async_wait(asio::use_awaitable);
                       co_await sender.send("data: " + std::to_string(i) + "\n\n");
                     }
                   },
                   asio::detached);
               co_return http::Response::stream(200, {}, http::StreamBody{std::move(receiver), {}});
             });
  router.add("GET", "/hang", delayed("never", 60s));
  return router;
}

TEST(Drain, IdleConnectionsCloseAtOnce) {
  TestServer server(drain_router());
  RawClient used(server.port());
  used.send("GET /fast HTTP/1.1\r\nhost: t\r\n\r\n");
  ASSERT_TRUE(used.read_response());
  // Two kinds of idle: used has had an answer and is kept alive, silent has never sent a byte. The
  // sleep gives the server time to accept silent before the drain.
  RawClient silent(server.port());
  std::this_thread::sleep_for(30ms);
  server.shutdown();
  EXPECT_TRUE(server.wait_stopped(1s));
  EXPECT_TRUE(used.closed_by_server(10s));
  EXPECT_TRUE(silent.closed_by_server(10s));
  // No new connection is taken once the drain has begun.
  EXPECT_THROW(RawClient late(server.port()), boost::system::system_error);
}

TEST(Drain, RequestsInFlightFinishWithConnectionClose) {
  TestServer server(drain_router());
  RawClient slow(server.port());
  RawClient stream(server.port());
  slow.send("GET /slow HTTP/1.1\r\nhost: t\r\n\r\n");
  stream.send("GET /stream HTTP/1.1\r\nhost: t\r\n\r\n");
  // After 80 ms /slow has about 220 ms to go and /stream has sent one of its four chunks, so the
  // shutdown falls in the middle of both.
  std::this_thread::sleep_for(80ms);
  server.shutdown();
  auto slow_answer = slow.read_response();
  ASSERT_TRUE(slow_answer);
  EXPECT_EQ(slow_answer->body(), "slow");
  EXPECT_EQ((*slow_answer)["connection"], "close");
  auto stream_answer = stream.read_response();
  ASSERT_TRUE(stream_answer);
  EXPECT_EQ(stream_answer->body(), "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\n");
  // The stop waits out the closed connections' linger (1 s); a drain that never ended would hold
  // it until the 30 s cut.
  EXPECT_TRUE(server.wait_stopped(10s));
}

// Serves drain_router() until signals end it, in a coroutine that raises them itself once the
// signal handlers are installed.
struct SignalledRun {
  TestWorker io;
  std::shared_ptr<TaskTracker> background = TaskTracker::create();
  std::shared_ptr<HttpServer> server;
  std::uint16_t port = 0;

  SignalledRun() {
    tcp::acceptor acceptor(io.context(), loopback(0));
    port = acceptor.local_endpoint().port();
    server = HttpServer::create(std::move(acceptor), std::make_shared<const Router>(drain_router()),
                                background);
  }

  // `between` runs on the test thread after each signal but the last.
  std::future<void> start(std::promise<void>& installed) {
    return asio::co_spawn(
        io.context(),
        [this, &installed]() -> asio::awaitable<void> {
          // The handlers have to be in place before a test raises a signal, because the default
          // action of SIGINT and SIGTERM would end the test process. The promise tells the test
          // when that is so.
          ShutdownSignals signals(co_await asio::this_coro::executor);
          installed.set_value();
          co_await serve_until_shutdown(server, background, signals);
        },
        asio::use_future);
  }
};

TEST(Drain, SignalStartsTheDrainAndTrackedTasksAreAwaited) {
  plovrek::testing::LogCapture logs;
  SignalledRun run;
  // The token stands for background work that outlasts the connections. Held in a shared_ptr, it
  // can be given back in the middle of the test.
  auto token = std::make_shared<TaskTracker::Token>(run.background->track());
  std::promise<void> installed;
  auto done = run.start(installed);
  installed.get_future().wait();

  RawClient idle(run.port);
  std::this_thread::sleep_for(20ms);
  ::kill(::getpid(), SIGTERM);
  // Bounds of seconds: a loaded machine may take long to run the drain; none is waited out.
  EXPECT_TRUE(idle.closed_by_server(10s));
  // The connections are gone, but a tracked task still runs.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  token.reset();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(logs.contains("Shutdown signal received, starting graceful shutdown"));
  EXPECT_TRUE(run.io.join(10s)) << "something kept the run time alive";
}

TEST(Drain, SecondSignalClosesOpenConnections) {
  plovrek::testing::LogCapture logs;
  SignalledRun run;
  std::promise<void> installed;
  auto done = run.start(installed);
  installed.get_future().wait();

  RawClient hanging(run.port);
  hanging.send("GET /hang HTTP/1.1\r\nhost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  ::kill(::getpid(), SIGINT);
  // One signal only starts the drain, which waits for /hang. The second cuts that wait short, well
  // before the route's 60 s are over.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(hanging.closed_by_server(10s));
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(logs.contains("Second shutdown signal received, closing open connections"));
  EXPECT_TRUE(run.io.join(10s));
}

TEST(TaskTracker, WaitIdleGivesUpAfterItsLimit) {
  TestWorker io;
  auto tracker = TaskTracker::create();
  auto token = tracker->track();
  // With a token held the wait gives up after 50 ms and yields false. Once the token is released
  // it yields true, even though the token object is still in scope.
  EXPECT_FALSE(run_on(io, tracker->wait_idle(50ms)));
  token.release();
  EXPECT_TRUE(run_on(io, tracker->wait_idle(50ms)));
  io.join(1s);
}

}  // namespace
}  // namespace plovrek::server
