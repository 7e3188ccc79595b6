// Connections dealt to workers: each is served on one worker from accept to answer.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/http_server.hpp"
#include "tests/server/http_test_support.hpp"
#include "tests/support/process_stats.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RawClient;

// The index of the worker running the calling thread among `workers`, or -1.
int worker_index(const std::vector<asio::any_io_executor>& workers) {
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (&asio::query(workers[i], asio::execution::context) == utils::async::current_worker()) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A server on two workers whose one route answers with the index of the worker serving it.
class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(workers_.size(), 2u);
    Router router;
    router.add("GET", "/where",
               [workers = workers_](http::Request,
                                    http::RequestContext) -> asio::awaitable<http::Response> {
                 co_return http::Response::with_body(200, "text/plain",
                                                     std::to_string(worker_index(workers)));
               });
    tcp::acceptor acceptor(runtime_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    server_ =
        HttpServer::create(std::move(acceptor), std::make_shared<const Router>(std::move(router)),
                           TaskTracker::create(), 16, workers_);
    asio::co_spawn(
        runtime_.executor(),
        [server = server_, stopped = stopped_]() -> asio::awaitable<void> {
          co_await server->run();
          stopped->store(true);
        },
        asio::detached);
  }

  void TearDown() override {
    server_->close_connections();
    EXPECT_TRUE(plovrek::testing::poll_until([&] { return stopped_->load(); }, 5s));
  }

  static std::string where(RawClient& client) {
    client.send("GET /where HTTP/1.1\r\nhost: t\r\n\r\n");
    auto response = client.read_response();
    return response ? response->body() : std::string("no answer");
  }

  utils::async::Runtime runtime_{
      {.io_threads = 1, .blocking_threads = 1, .inference_threads = 1, .workers = 2}};
  const std::vector<asio::any_io_executor> workers_ = runtime_.worker_executors();
  std::uint16_t port_ = 0;
  std::shared_ptr<HttpServer> server_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Workers, EachConnectionIsServedOnOneWorkerInTurn) {
  EXPECT_EQ(utils::async::current_worker(), nullptr);
  RawClient first(port_);
  RawClient second(port_);
  const std::string first_worker = where(first);
  const std::string second_worker = where(second);
  EXPECT_TRUE(first_worker == "0" || first_worker == "1") << first_worker;
  EXPECT_TRUE(second_worker == "0" || second_worker == "1") << second_worker;
  EXPECT_NE(first_worker, second_worker);
  // Later requests of a connection stay on its worker.
  EXPECT_EQ(where(first), first_worker);
  EXPECT_EQ(where(second), second_worker);
}

// One connection after another, each closed before the next opens: all are served on the first
// worker, where the listener is, and none wakes the other.
TEST_F(Workers, ConnectionsOneAfterAnotherStayOnTheFirstWorker) {
  for (int i = 0; i < 3; ++i) {
    RawClient client(port_);
    EXPECT_EQ(where(client), "0") << "connection " << i;
    client.close();
    ASSERT_TRUE(plovrek::testing::poll_until([&] { return server_->open_connections() == 0; }, 5s));
  }
}

}  // namespace
}  // namespace plovrek::server
