#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <string>
#include <vector>

#include "server/http_server.hpp"
#include "tests/server/http_test_support.hpp"

namespace plovrek::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::IoThreads;
using testing::RawClient;

TEST(ConnectionCap, IsBelowTheDescriptorLimit) {
  const std::size_t cap = connection_cap_for_descriptor_limit();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_GE(cap, 1u);
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_LT(cap, limit.rlim_cur / 2 + 1);
  }
}

TEST(ConnectionCap, AcceptingPausesAtTheCapAndResumesWhenOneCloses) {
  IoThreads io(2);
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  Router router;
  router.add("GET", "/a",
             [](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
               co_return http::Response::with_body(200, "text/plain", "a");
             });
  auto server =
      HttpServer::create(std::move(acceptor), std::make_shared<const Router>(std::move(router)),
                         TaskTracker::create(), 3);
  asio::co_spawn(io.context(), server->run(), asio::detached);

  // Three connections that say nothing fill the server.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<RawClient>(port));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server->open_connections() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server->open_connections(), 3u);

  // A fourth waits in the listen backlog: its request is not read.
  RawClient waiting(port);
  waiting.send("GET /a HTTP/1.1\r\nhost: t\r\n\r\n");
  EXPECT_EQ(waiting.read_until("\r\n\r\n", 300ms), "");
  EXPECT_EQ(server->open_connections(), 3u);

  silent.front()->close();
  EXPECT_TRUE(waiting.read_until("\r\n\r\na", 5s).starts_with("HTTP/1.1 200"));

  server->close_connections();
  EXPECT_TRUE(io.join(3000ms));
}

}  // namespace
}  // namespace plovrek::server
