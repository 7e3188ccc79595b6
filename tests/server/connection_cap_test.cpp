/*
 * Tests how the server limits its open connections against a shared descriptor budget. Each
 * connection holds one lease, and accepting pauses either at the server's own cap or when the
 * budget has nothing left. The server's run() coroutine is spawned on a worker's io_context while
 * the test drives raw clients over loopback. At the end the connections are closed and the worker
 * joined before the budget is read, since leases still held by live connections would be counted.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/http_server.hpp"
#include "tests/server/http_test_support.hpp"
#include "tests/support/process_stats.hpp"
#include "utils/descriptor_budget.hpp"

namespace plovrek::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestWorker;

// The one-byte body lets a client wait for the blank line plus "a" and so know that the whole
// answer has arrived.
Router answering_router() {
  Router router;
  router.add("GET", "/a",
             [](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
               co_return http::Response::with_body(200, "text/plain", "a");
             });
  return router;
}

// Connections are accepted asynchronously, so their count has to be polled; five seconds is the
// most it waits.
bool wait_for(const std::function<bool()>& done) { return plovrek::testing::poll_until(done, 5s); }

TEST(ConnectionCap, IsHalfTheBudget) {
  TestWorker io;
  // Halves are rounded down, so 7 gives 3, but the cap does not drop below one: a budget of 1
  // still allows a connection.
  for (const auto& [total, cap] : {std::pair<std::size_t, std::size_t>{6, 3}, {7, 3}, {1, 1}}) {
    utils::DescriptorBudget budget(total);
    auto server = HttpServer::create(
        tcp::acceptor(io.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        std::make_shared<const Router>(), TaskTracker::create(), budget);
    EXPECT_EQ(server->max_connections(), cap) << "budget " << total;
  }
}

TEST(ConnectionCap, AcceptingPausesAtTheCapAndResumesWhenOneCloses) {
  utils::DescriptorBudget budget(6);  // three connections, each with room for a request
  TestWorker io;
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The port was picked by the system and must be read before the acceptor is moved into the
  // server.
  const auto port = acceptor.local_endpoint().port();
  auto server =
      HttpServer::create(std::move(acceptor), std::make_shared<const Router>(answering_router()),
                         TaskTracker::create(), budget);
  asio::co_spawn(io.context(), server->run(), asio::detached);

  // Three connections that say nothing fill the server.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<RawClient>(port));
  ASSERT_TRUE(wait_for([&] { return server->open_connections() == 3; }));
  // Three of six leases are in use, so it is the cap that stops the next connection, not an empty
  // budget.
  EXPECT_EQ(budget.in_use(), 3u) << "a lease per connection";

  // A fourth waits in the listen backlog: its request is not read.
  RawClient waiting(port);
  waiting.send("GET /a HTTP/1.1\r\nhost: t\r\n\r\n");
  // The kernel completes the connection and takes the bytes by itself, so only the lack of an
  // answer shows that the server has not accepted it.
  EXPECT_EQ(waiting.read_until("\r\n\r\n", 300ms), "");
  EXPECT_EQ(server->open_connections(), 3u);

  silent.front()->close();
  EXPECT_TRUE(waiting.read_until("\r\n\r\na", 5s).starts_with("HTTP/1.1 200"));

  server->close_connections();
  EXPECT_TRUE(io.join(3000ms));
  EXPECT_EQ(budget.in_use(), 0u) << "every lease given back";
}

// The budget is shared with the rest of the process: when others hold it all, no connection is
// taken (it waits in the backlog) until they give some back.
TEST(ConnectionCap, AcceptingPausesWhileTheBudgetHasNoRoom) {
  // A budget of 8 gives a cap of 4, so with no connections open only the missing leases can hold
  // the client back.
  utils::DescriptorBudget budget(8);
  std::vector<utils::DescriptorBudget::Lease> elsewhere;
  while (auto lease = budget.try_acquire()) elsewhere.push_back(std::move(lease));
  TestWorker io;
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  auto server =
      HttpServer::create(std::move(acceptor), std::make_shared<const Router>(answering_router()),
                         TaskTracker::create(), budget);
  asio::co_spawn(io.context(), server->run(), asio::detached);

  RawClient waiting(port);
  waiting.send("GET /a HTTP/1.1\r\nhost: t\r\n\r\n");
  EXPECT_EQ(waiting.read_until("\r\n\r\n", 300ms), "");
  EXPECT_EQ(server->open_connections(), 0u);

  // Destroying the leases gives them back. The server has to resume from that alone, as no new
  // client arrives to wake it.
  elsewhere.clear();
  EXPECT_TRUE(waiting.read_until("\r\n\r\na", 5s).starts_with("HTTP/1.1 200"));

  server->close_connections();
  EXPECT_TRUE(io.join(3000ms));
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace plovrek::server
