// Requests in flight draw on the descriptor budget: over HTTP/2 a stream beyond it is refused, over
// HTTP/1.1 a request gets 503, while routes that call no upstream keep answering from the
// headroom left to them.
#include "server/http/request_lease.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/error_response.hpp"
#include "server/http_server.hpp"
#include "tests/server/http_test_support.hpp"
#include "tests/support/http2_client.hpp"
#include "tests/support/process_stats.hpp"
#include "utils/descriptor_budget.hpp"

namespace plovrek::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using plovrek::testing::Http2Client;
using plovrek::testing::poll_until;
using testing::RawClient;
using testing::sleep_for;
using testing::TestWorker;

// Upstream calls the test holds until it opens the gate.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> entered{0};

  asio::awaitable<void> pass() {
    ++entered;
    while (!open.load()) co_await sleep_for(5ms);
  }
};

// POST /upstream calls an upstream (waits at the gate, then answers); GET /stream streams two
// chunks with the gate between them; GET /a calls none.
Router gated_router(std::shared_ptr<Gate> gate) {
  Router router;
  router.add(
      "POST", "/upstream",
      [gate](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
        co_await gate->pass();
        co_return http::Response::with_body(200, "text/plain", "up");
      },
      false, {}, false, /*calls_upstream=*/true);
  router.add(
      "GET", "/stream",
      [gate](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
        auto executor = co_await asio::this_coro::executor;
        auto [tx, rx] = http::make_chunk_channel(executor);
        asio::co_spawn(
            executor,
            [gate, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
              co_await tx.send("first;");
              co_await gate->pass();
              co_await tx.send("last");
              tx.finish();
            },
            asio::detached);
        co_return http::Response::stream(200, {}, http::StreamBody{std::move(rx), std::nullopt});
      },
      false, {}, false, /*calls_upstream=*/true);
  router.add("GET", "/a",
             [](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
               co_return http::Response::with_body(200, "text/plain", "a");
             });
  return router;
}

// A server without workers on a budget of its own.
class RequestLease : public ::testing::Test {
 protected:
  explicit RequestLease(std::size_t total = 32) : budget_(total) {}

  void SetUp() override {
    tcp::acceptor acceptor(io_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    server_ =
        HttpServer::create(std::move(acceptor), std::make_shared<const Router>(gated_router(gate_)),
                           TaskTracker::create(), budget_);
    asio::co_spawn(io_.context(), server_->run(), asio::detached);
  }

  void TearDown() override {
    gate_->open = true;
    server_->close_connections();
    EXPECT_TRUE(io_.join(5000ms));
    EXPECT_EQ(budget_.in_use(), 0u) << "a lease was not given back";
  }

  utils::DescriptorBudget budget_;
  TestWorker io_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
};

TEST(RequestHeadroom, IsASixteenthOfTheBudgetAndAtLeastOne) {
  for (const auto& [total, headroom] :
       {std::pair<std::size_t, std::size_t>{960, 60}, {136, 8}, {32, 2}, {15, 1}, {2, 1}}) {
    utils::DescriptorBudget budget(total);
    EXPECT_EQ(http::request_headroom(budget), headroom) << "budget " << total;
  }
}

TEST(AtCapacity, Is503WithRetryAfterAndTheErrorEnvelope) {
  const auto response = http::at_capacity_response();
  EXPECT_EQ(response.status, 503u);
  EXPECT_EQ(response.header("retry-after"), std::optional<std::string_view>("1"));
  EXPECT_EQ(response.header("content-type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(std::get<std::string>(response.body),
            R"({"error":{"code":"internal_error","message":"Server is at its connection limit; )"
            R"(retry shortly","type":"internal_error"}})");
}

// A budget of 32 leaves 2 to routes without an upstream: one HTTP/2 connection (one lease) gets
// 29 of its 40 upstream streams admitted and the other 11 refused, nothing of them run. A probe of
// another route still answers, an HTTP/1.1 upstream request gets 503, and once the streams end
// upstream requests are taken again.
TEST_F(RequestLease, StreamsBeyondTheBudgetAreRefusedWhileOtherRoutesAnswer) {
  Http2Client client(port_);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(client.submit("POST", "/upstream", {}, "{}"));
  const auto refused = [&] {
    int n = 0;
    for (auto id : ids) {
      const auto& s = client.stream(id);
      if (s.closed && s.reset_by_server && s.close_error == NGHTTP2_REFUSED_STREAM) ++n;
    }
    return n;
  };
  ASSERT_TRUE(client.run_until([&] { return refused() == 11 && gate_->entered.load() == 29; }))
      << refused() << " refused, " << gate_->entered.load() << " running";
  EXPECT_EQ(budget_.in_use(), 30u);

  RawClient probe(port_);
  probe.send("GET /a HTTP/1.1\r\nhost: t\r\n\r\n");
  auto answer = probe.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);

  probe.send("POST /upstream HTTP/1.1\r\nhost: t\r\ncontent-length: 2\r\n\r\n{}");
  auto refusal = probe.read_response();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->result_int(), 503);
  EXPECT_EQ((*refusal)["retry-after"], "1");
  const auto envelope = nlohmann::json::parse(refusal->body());
  EXPECT_EQ(envelope["error"]["message"], http::kAtCapacityMessage);
  EXPECT_EQ(envelope["error"]["type"], "internal_error");
  EXPECT_EQ(gate_->entered.load(), 29) << "a refused request runs nothing";

  gate_->open = true;
  ASSERT_TRUE(client.run_until([&] {
    for (auto id : ids) {
      if (!client.stream(id).closed) return false;
    }
    return true;
  }));
  int answered = 0;
  for (auto id : ids) answered += client.stream(id).status == 200 ? 1 : 0;
  EXPECT_EQ(answered, 29);
  const auto again = client.submit("POST", "/upstream", {}, "{}");
  ASSERT_TRUE(client.wait_closed(again));
  EXPECT_EQ(client.stream(again).status, 200);
}

// The lease of a streamed answer is held until the stream ends, not given back when the handler
// returns; a whole answer's is given back with it.
TEST_F(RequestLease, AStreamedAnswerHoldsItsLeaseUntilItEnds) {
  RawClient client(port_);
  client.send("GET /stream HTTP/1.1\r\nhost: t\r\n\r\n");
  ASSERT_NE(client.read_until("first;", 5s).find("first;"), std::string::npos);
  ASSERT_TRUE(poll_until([&] { return gate_->entered.load() == 1; }, 5s));
  EXPECT_EQ(budget_.in_use(), 2u) << "the connection's and the request's";

  gate_->open = true;
  EXPECT_NE(client.read_until("last\r\n0\r\n\r\n", 5s).find("last\r\n0\r\n\r\n"),
            std::string::npos);
  EXPECT_TRUE(poll_until([&] { return budget_.in_use() == 1; }, 5s)) << budget_.in_use();

  client.send("GET /a HTTP/1.1\r\nhost: t\r\n\r\n");
  ASSERT_TRUE(client.read_response());
  EXPECT_TRUE(poll_until([&] { return budget_.in_use() == 1; }, 5s)) << budget_.in_use();
}

}  // namespace
}  // namespace plovrek::server
