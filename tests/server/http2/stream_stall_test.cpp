// A stream whose client keeps its flow-control window shut is reset after the send time-out, not
// the stream idle time-out, and what it held (its producer, its lease) is released.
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
#include <string>

#include "server/http2/session.hpp"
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
using plovrek::testing::Http2ClientOptions;
using plovrek::testing::poll_until;

struct Producer {
  std::atomic<int> sent{0};
  std::atomic<bool> gone{false};  // a send found the stream closed
  std::atomic<bool> ended{false};
};

// GET /stream: a chunk every 20 ms for a minute, as an upstream stream passed through.
Router streaming_router(std::shared_ptr<Producer> producer) {
  Router router;
  router.add(
      "GET", "/stream",
      [producer](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
        auto executor = co_await asio::this_coro::executor;
        auto [tx, rx] = http::make_chunk_channel(executor, 1);
        asio::co_spawn(
            executor,
            [producer, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
              for (int i = 0; i < 3000; ++i) {
                if (!co_await tx.send("data: " + std::to_string(i) + "\n\n")) {
                  producer->gone = true;
                  break;
                }
                ++producer->sent;
                asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
              }
              producer->ended = true;
            },
            asio::detached);
        co_return http::Response::stream(200, {}, http::StreamBody{std::move(rx), std::nullopt});
      },
      false, {}, false, /*calls_upstream=*/true);
  return router;
}

// One HTTP/2 session on a loopback connection with a short send time-out and an hour for every
// other.
class StreamStall : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ClientTimeouts timeouts;
    timeouts.head = 1h;
    timeouts.body_read = 1h;
    timeouts.keep_alive_idle = 1h;
    timeouts.send = 300ms;
    timeouts.http2_stream_idle = 1h;
    tcp::acceptor acceptor(io_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(
        io_.context(),
        [this, acceptor = std::move(acceptor), timeouts]() mutable -> asio::awaitable<void> {
          tcp::socket socket(io_.context());
          co_await acceptor.async_accept(socket, asio::use_awaitable);
          auto session = std::make_shared<http2::Http2Session>(
              std::move(socket), boost::beast::flat_buffer(),
              std::make_shared<const Router>(streaming_router(producer_)), TaskTracker::create(),
              budget_, timeouts);
          co_await session->run();
          ended_ = true;
        },
        asio::detached);
  }

  // Each test's client is gone by now, which ends the session.
  void TearDown() override {
    EXPECT_TRUE(poll_until([&] { return ended_.load(); }, 5s));
    io_.join(5000ms);
  }

  utils::DescriptorBudget budget_{16};
  testing::TestWorker io_;
  std::shared_ptr<Producer> producer_ = std::make_shared<Producer>();
  std::atomic<bool> ended_{false};
  std::uint16_t port_ = 0;
};

TEST_F(StreamStall, AShutStreamWindowResetsTheStreamAfterTheSendTimeOut) {
  Http2Client client(port_, Http2ClientOptions{.initial_window = 0});
  const auto id = client.submit("GET", "/stream");
  ASSERT_TRUE(client.wait_closed(id, 5s));
  const auto& stream = client.stream(id);
  EXPECT_EQ(stream.status, 200);
  EXPECT_TRUE(stream.reset_by_server);
  EXPECT_EQ(stream.close_error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(stream.body, "");
  // The producer is told, and the stream's lease given back.
  EXPECT_TRUE(poll_until([&] { return producer_->ended.load(); }, 5s));
  EXPECT_TRUE(producer_->gone.load());
  EXPECT_TRUE(poll_until([&] { return budget_.in_use() == 0; }, 5s)) << budget_.in_use();
  EXPECT_FALSE(client.disconnected()) << "the connection goes on";
}

// A client that reads keeps its stream: the time-out counts from the last progress.
TEST_F(StreamStall, AStreamThatFlowsIsNotCut) {
  Http2Client client(port_);
  const auto id = client.submit("GET", "/stream");
  // Far longer than the send time-out.
  ASSERT_TRUE(client.run_until([&] { return producer_->sent.load() >= 60; }, 10s));
  EXPECT_FALSE(client.stream(id).closed);
  EXPECT_EQ(budget_.in_use(), 1u);
}

}  // namespace
}  // namespace plovrek::server
