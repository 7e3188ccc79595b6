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
#include <thread>
#include <vector>

#include "server/http_server.hpp"
#include "tests/server/http_test_support.hpp"
#include "tests/support/process_stats.hpp"
#include "utils/async/runtime.hpp"
#include "utils/descriptor_budget.hpp"

namespace plovrek::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RawClient;

// The index of the worker of `executor` among `workers`, or -1.
int worker_index(const std::vector<asio::any_io_executor>& workers,
                 const asio::any_io_executor& executor) {
  const auto* context = &asio::query(executor, asio::execution::context);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (&asio::query(workers[i], asio::execution::context) == context) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A server on two workers whose route /where answers with the index of the worker serving it;
// /block holds its worker's thread until the test lets it go.
class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(workers_.size(), 2u);
    Router router;
    router.add("GET", "/where",
               [workers = workers_](http::Request,
                                    http::RequestContext) -> asio::awaitable<http::Response> {
                 const int index = worker_index(workers, co_await asio::this_coro::executor);
                 co_return http::Response::with_body(200, "text/plain", std::to_string(index));
               });
    router.add(
        "GET", "/block",
        [gate = gate_](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
          gate->blocked = true;
          // Blocks the thread, as a long computation would.
          while (!gate->released) std::this_thread::sleep_for(1ms);
          co_return http::Response::with_body(200, "text/plain", "done");
        });
    tcp::acceptor acceptor(runtime_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    server_ =
        HttpServer::create(std::move(acceptor), std::make_shared<const Router>(std::move(router)),
                           TaskTracker::create(), utils::DescriptorBudget::process(), workers_);
    asio::co_spawn(
        runtime_.executor(),
        [server = server_, stopped = stopped_]() -> asio::awaitable<void> {
          co_await server->run();
          stopped->store(true);
        },
        asio::detached);
  }

  void TearDown() override {
    gate_->released = true;
    server_->close_connections();
    EXPECT_TRUE(plovrek::testing::poll_until([&] { return stopped_->load(); }, 5s));
  }

  static std::string where(RawClient& client) {
    client.send("GET /where HTTP/1.1\r\nhost: t\r\n\r\n");
    auto response = client.read_response();
    return response ? response->body() : std::string("no answer");
  }

  utils::async::Runtime runtime_{{.blocking_threads = 1, .inference_threads = 1, .workers = 2}};
  const std::vector<asio::any_io_executor> workers_ = runtime_.worker_executors();
  std::uint16_t port_ = 0;
  std::shared_ptr<HttpServer> server_;
  struct Gate {
    std::atomic<bool> blocked{false};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Workers, EachConnectionIsServedOnOneWorkerInTurn) {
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
// worker, and none wakes the other.
TEST_F(Workers, ConnectionsOneAfterAnotherStayOnTheFirstWorker) {
  for (int i = 0; i < 3; ++i) {
    RawClient client(port_);
    EXPECT_EQ(where(client), "0") << "connection " << i;
    client.close();
    ASSERT_TRUE(plovrek::testing::poll_until([&] { return server_->open_connections() == 0; }, 5s));
  }
}

// A worker whose thread is held by a request delays no new connection: the listener accepts on a
// thread of its own, and deals the connection to the other worker.
TEST_F(Workers, ABusyWorkerDelaysNoNewConnection) {
  RawClient busy(port_);
  busy.send("GET /block HTTP/1.1\r\nhost: t\r\n\r\n");
  ASSERT_TRUE(plovrek::testing::poll_until([&] { return gate_->blocked.load(); }, 5s));

  RawClient fresh(port_);
  fresh.send("GET /where HTTP/1.1\r\nhost: t\r\n\r\n");
  const std::string answer = fresh.read_until("\r\n\r\n1", 5s);
  EXPECT_FALSE(gate_->released.load());
  gate_->released = true;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n1")) << "served by the worker that is not held: " << answer;
  EXPECT_TRUE(busy.read_until("done", 5s).ends_with("done"));
}

}  // namespace
}  // namespace plovrek::server
