#include "models/http_client/connection.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/http_client/http_client.hpp"
#include "models/http_client/pool.hpp"
#include "tests/models/http_client/harness.hpp"
#include "tests/models/http_client/raw_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mock_upstream.hpp"
#include "utils/async/runtime.hpp"
#include "utils/descriptor_budget.hpp"
#include "utils/log_span.hpp"

namespace plovrek::models::http_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Harness;
using test::RawServer;
using test::Road;

constexpr std::string_view kKeptAlive = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb";

// A POST of "{}" without headers.
HttpRequest bare_post(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.body = "{}";
  return request;
}

// The status and the body of one exchange, or the failure.
std::expected<std::pair<unsigned, std::string>, HttpError> exchange(Harness& harness,
                                                                    std::string url) {
  return harness.run(
      [&]() -> asio::awaitable<std::expected<std::pair<unsigned, std::string>, HttpError>> {
        auto exchange = harness.client().start(bare_post(url));
        auto head = co_await exchange.read_head(5s);
        if (!head) co_return std::unexpected(head.error());
        auto body = co_await exchange.read_all();
        if (!body) co_return std::unexpected(body.error());
        co_return std::pair{head->status, *body};
      });
}

class ConnectionTest : public ::testing::TestWithParam<Road> {
 protected:
  Harness harness{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Roads, ConnectionTest, ::testing::Values(Road::Curl, Road::Worker),
                         test::road_name);

TEST_P(ConnectionTest, KeptAliveConnectionClosedMeanwhileIsRetriedOnce) {
  std::promise<void> closed;
  RawServer server([&](RawServer::Peer& peer, std::size_t connection) {
    if (connection == 0) {
      peer.read_request();
      // Kept alive as far as the client knows, then closed without a word.
      peer.write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
      boost::system::error_code ignored;
      peer.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      closed.set_value();
      return;
    }
    while (!peer.read_request().empty()) peer.write(kKeptAlive);
  });
  auto first = exchange(harness, server.url("/x"));
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->second, "a");
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  auto second = exchange(harness, server.url("/x"));
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(second->second, "b");
  EXPECT_EQ(server.connections(), 2u);
}

// A connection in a worker's pool, connected to `port`, given back as after an answer.
Connection* give_back_connected(detail::WorkerPool& pool, asio::io_context& io,
                                const Origin& origin) {
  auto connection = std::make_unique<Connection>(io.get_executor(), origin);
  connection->socket().connect({asio::ip::make_address("127.0.0.1"), origin.port});
  Connection* given = connection.get();
  pool.give_back(std::move(connection));
  return given;
}

// Runs the pool's handlers until it holds no idle connection, for 5 s at most.
void run_until_idle_empty(asio::io_context& io, const detail::WorkerPool& pool) {
  const auto bound = std::chrono::steady_clock::now() + 5s;
  while (pool.idle_count() > 0 && std::chrono::steady_clock::now() < bound) {
    io.run_one_for(100ms);
  }
}

void wait_readable(Connection* connection) {
  pollfd readable{connection->socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
}

// Bytes an upstream sends on a connection while it idles are not the next answer: every idle
// connection is looked at before it is handed out, however short its idle. A late "408" (an
// upstream giving up on an idle connection) drops that connection; other bytes (a duplicate
// answer) drop every connection to the origin and keep none for a while. (curl keeps a readable
// idle connection that is not closed, and reads them.)
TEST(WorkerPool, ConnectionThatSpokeWhileIdleIsNeverHandedOut) {
  struct Case {
    const char* name;
    std::string unasked;
    bool distrusted;
  };
  const Case cases[] = {
      {"408 before closing", "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n", false},
      {"duplicate answer", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na", true},
      {"stray empty line", "\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawServer::Peer& peer, std::size_t connection) {
      if (connection == 1) peer.write(c.unasked);
      peer.read_request();  // until the client lets go
    });
    asio::io_context io;
    auto pool = detail::WorkerPool::create(io.get_executor());
    const Origin origin{false, "127.0.0.1", server.port()};
    Connection* quiet = give_back_connected(*pool, io, origin);
    Connection* spoke = give_back_connected(*pool, io, origin);
    wait_readable(spoke);
    auto taken = pool->take(origin);
    if (c.distrusted) {
      EXPECT_EQ(taken, nullptr);
      EXPECT_EQ(pool->idle_count(), 0u);
      // Not trusted with a kept connection for a while.
      give_back_connected(*pool, io, origin);
      EXPECT_EQ(pool->idle_count(), 0u);
    } else {
      EXPECT_EQ(taken.get(), quiet);
      EXPECT_EQ(pool->take(origin), nullptr);
    }
  }
}

// An idle connection its upstream closes, or writes to, is closed at once, not when it is next
// taken: no socket of the pool sits in CLOSE-WAIT.
TEST(WorkerPool, IdleConnectionClosedByItsUpstreamLeavesThePool) {
  RawServer server([](RawServer::Peer& peer, std::size_t) {
    boost::system::error_code ignored;
    peer.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  });
  asio::io_context io;
  auto pool = detail::WorkerPool::create(io.get_executor());
  const Origin origin{false, "127.0.0.1", server.port()};
  give_back_connected(*pool, io, origin);
  EXPECT_EQ(pool->idle_count(), 1u);
  run_until_idle_empty(io, *pool);
  EXPECT_EQ(pool->idle_count(), 0u);
}

// An idle connection is closed once it idled the longest time allowed, with nothing else asked of
// the pool.
TEST(WorkerPool, ConnectionIdleTooLongIsClosed) {
  RawServer server([](RawServer::Peer& peer, std::size_t) { peer.read_request(); });
  asio::io_context io;
  auto pool = detail::WorkerPool::create(io.get_executor(), utils::DescriptorBudget::process(),
                                         nullptr, 200ms);
  const Origin origin{false, "127.0.0.1", server.port()};
  give_back_connected(*pool, io, origin);
  give_back_connected(*pool, io, origin);
  EXPECT_EQ(pool->idle_count(), 2u);
  run_until_idle_empty(io, *pool);
  EXPECT_EQ(pool->idle_count(), 0u);
}

// Idle connections hold a share of the descriptor budget: none is kept once it runs low, and a
// shortage elsewhere closes them.
TEST(WorkerPool, IdleConnectionsStayWithinTheDescriptorBudget) {
  RawServer server([](RawServer::Peer& peer, std::size_t) { peer.read_request(); });
  asio::io_context io;
  utils::DescriptorBudget budget(4);
  auto pool = detail::WorkerPool::create(io.get_executor(), budget);
  const Origin origin{false, "127.0.0.1", server.port()};
  for (int i = 0; i < 3; ++i) give_back_connected(*pool, io, origin);
  EXPECT_EQ(pool->idle_count(), 3u);
  EXPECT_EQ(budget.in_use(), 3u);
  // The last descriptor goes elsewhere: the budget is low, the pool is asked for its sockets.
  auto held = budget.try_acquire();
  ASSERT_TRUE(held);
  give_back_connected(*pool, io, origin);
  EXPECT_EQ(pool->idle_count(), 3u);  // not kept while the budget is low
  run_until_idle_empty(io, *pool);
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_EQ(budget.in_use(), 1u);
}

// The exchange's status, body and whether bytes followed the answer on its connection.
struct Read {
  std::string body;
  bool left_bytes_behind = false;
};
std::expected<Read, HttpError> exchange_with_body(Harness& harness, std::string url,
                                                  std::string body) {
  return harness.run([&]() -> asio::awaitable<std::expected<Read, HttpError>> {
    HttpRequest request = bare_post(url);
    request.body = body;
    auto exchange = harness.client().start(std::move(request));
    auto head = co_await exchange.read_head(5s);
    if (!head) co_return std::unexpected(head.error());
    auto read = co_await exchange.read_all();
    if (!read) co_return std::unexpected(read.error());
    co_return Read{*read, exchange.left_bytes_behind()};
  });
}

// The body of a request RawServer read: what follows its head.
std::string body_of(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}

std::string answer_with(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// An upstream that writes each answer twice, the copy a moment later: no exchange reads the
// copy as its own answer.
TEST(WorkerClient, AnswerWrittenTwiceIsNeverTheNextRequestsAnswer) {
  Harness harness(Road::Worker);
  std::promise<void> copied;
  RawServer server([&](RawServer::Peer& peer, std::size_t connection) {
    while (true) {
      const std::string request = peer.read_request();
      if (request.empty()) return;
      const std::string answer = answer_with(body_of(request));
      peer.write(answer);
      if (connection == 0) {
        std::this_thread::sleep_for(20ms);
        peer.write(answer);
        copied.set_value();
        peer.read_request();
        return;
      }
    }
  });
  auto first = exchange_with_body(harness, server.url("/x"), "first");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->body, "first");
  ASSERT_EQ(copied.get_future().wait_for(5s), std::future_status::ready);
  for (const char* marker : {"second", "third"}) {
    auto next = exchange_with_body(harness, server.url("/x"), marker);
    ASSERT_TRUE(next.has_value()) << next.error().text;
    EXPECT_EQ(next->body, marker);
  }
}

// Bytes after the end of an answer, in the same read: the answer is marked and its connection
// is not kept. Empty lines before an answer's status line are skipped.
TEST(WorkerClient, AnswerIsMarkedWhenBytesFollowIt) {
  struct Case {
    const char* name;
    std::string written;
    bool left_bytes_behind;
  };
  const Case cases[] = {
      {"clean", answer_with("a"), false},
      {"duplicate in the same write", answer_with("a") + answer_with("a"), true},
      {"empty line after", answer_with("a") + "\r\n", true},
      {"empty lines before", "\r\n\r\n" + answer_with("a"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(Road::Worker);
    RawServer server([&](RawServer::Peer& peer, std::size_t connection) {
      if (!peer.read_request().empty()) peer.write(connection == 0 ? c.written : answer_with("b"));
      while (!peer.read_request().empty()) peer.write(answer_with("b"));
    });
    auto first = exchange_with_body(harness, server.url("/x"), "{}");
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(first->body, "a");
    EXPECT_EQ(first->left_bytes_behind, c.left_bytes_behind);
    auto second = exchange_with_body(harness, server.url("/x"), "{}");
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_EQ(second->body, "b");
    EXPECT_EQ(server.connections(), c.left_bytes_behind ? 2u : 1u);
  }
}

// A "408" read as the answer on a kept connection is the upstream giving up on it as idle: it
// took no request, which goes again on a new connection.
TEST(WorkerClient, TimeoutAnswerOnAKeptConnectionIsAskedAgainOnANewOne) {
  Harness harness(Road::Worker);
  constexpr std::string_view k408 =
      "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  RawServer server([&](RawServer::Peer& peer, std::size_t connection) {
    std::size_t served = 0;
    while (true) {
      const std::string request = peer.read_request();
      if (request.empty()) return;
      if (connection == 0 && served++ == 1) {
        peer.write(k408);
        return;
      }
      peer.write(answer_with(body_of(request)));
    }
  });
  for (const char* marker : {"first", "second"}) {
    auto read = exchange_with_body(harness, server.url("/x"), marker);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(read->body, marker);
  }
  EXPECT_EQ(server.connections(), 2u);
}

// A reader that waited for the socket resumes with its request's log spans current, on a kept
// connection as on a new one: lines it logs then name their request.
TEST(WorkerClient, ReaderResumesInsideItsSpans) {
  Harness harness(Road::Worker);
  plovrek::testing::LogCapture listening;  // spans are entered only where a line may be logged
  RawServer server([](RawServer::Peer& peer, std::size_t) {
    while (!peer.read_request().empty()) {
      peer.write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n");
      std::this_thread::sleep_for(5ms);  // the body comes once the reader waits for it
      peer.write("{}");
    }
  });
  for (const char* id : {"first", "second", "third"}) {
    auto stack = std::make_shared<utils::log::SpanStack>();
    auto entered = stack->enter(utils::log::make_span(utils::log::Level::Info, "plovrek::test",
                                                      "request", {{"request_id", id}}));
    ASSERT_TRUE(entered.entered());
    const bool inside = harness.run([&]() -> asio::awaitable<bool> {
      auto body = [&]() -> asio::awaitable<bool> {
        auto exchange = harness.client().start(bare_post(server.url("/x")));
        auto head = co_await exchange.read_head(5s);
        if (!head) co_return false;
        auto read = co_await exchange.read_all();
        co_return read.has_value() && utils::log::current_span_chain() != nullptr;
      };
      co_return co_await utils::log::run_with_spans<bool>(stack, body());
    });
    EXPECT_TRUE(inside) << id;
  }
  EXPECT_EQ(server.connections(), 1u);
}

// An upstream that reads a request on a kept connection and closes it without answering: the
// request is not sent again (the upstream may have run it), the call fails.
TEST(WorkerClient, RequestWrittenOnAKeptConnectionIsNotSentTwice) {
  Harness harness(Road::Worker);
  std::atomic<int> requests{0};
  RawServer server([&](RawServer::Peer& peer, std::size_t) {
    while (!peer.read_request().empty()) {
      if (requests++ == 0) {
        peer.write(answer_with("a"));
        continue;
      }
      return;  // read, then closed
    }
  });
  auto first = exchange_with_body(harness, server.url("/x"), "{}");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  auto second = exchange_with_body(harness, server.url("/x"), "{}");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, HttpError::Kind::Transport);
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_P(ConnectionTest, FreshConnectionClosedWithoutAnAnswerIsReported) {
  RawServer server([](RawServer::Peer& peer, std::size_t) { peer.read_request(); });
  auto result = exchange(harness, server.url("/x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpError::Kind::Transport);
  EXPECT_TRUE(result.error().text.starts_with("Server returned nothing")) << result.error().text;
  EXPECT_EQ(server.connections(), 1u);
}

// The native client words each failure as curl words the same one, detail included.
TEST(WorkerClient, FailuresAreWordedAsCurlWordsThem) {
  struct Case {
    const char* name;
    std::string written;  // after the request; the connection then closes
    std::string text;
  };
  const Case cases[] = {
      {"closed without an answer", "",
       "Server returned nothing (no headers, no data): Empty reply from server"},
      {"closed within the head", "HTTP/1.1 200 OK\r\nContent-",
       "Failure when receiving data from the peer: the connection closed within the response "
       "head"},
      {"head over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(101 * 1024, 'x'),
       "Weird server reply: the response head is over 100 KiB"},
      {"malformed status line", "HTTP/1.1 2x0 OK\r\n\r\n", "Weird server reply: bad status"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\na",
       "Transferred a partial file: the connection closed before the end of the body (partial "
       "message)"},
  };
  Harness harness(Road::Worker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawServer::Peer& peer, std::size_t) {
      if (!peer.read_request().empty()) peer.write(c.written);
    });
    auto result = exchange(harness, server.url("/x"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Transport);
    EXPECT_EQ(result.error().text, c.text);
  }
  std::uint16_t closed_port;
  {
    RawServer gone([](RawServer::Peer&, std::size_t) {});
    closed_port = gone.port();
  }
  auto refused = exchange(harness, "http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            "Couldn't connect to server: Failed to connect to 127.0.0.1 port " +
                std::to_string(closed_port) + ": Connection refused");
}

// The first answer decides whether its connection carries the second request.
TEST_P(ConnectionTest, ConnectionIsKeptOnlyAfterACompleteKeptAliveAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool close_after;  // the server closes after the answer (its end)
    bool read_body;    // the client reads the first body (else it drops the exchange)
    std::size_t connections;
  };
  const Case cases[] = {
      {"kept alive", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na", false, true, 1},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\na",
       false, true, 2},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na", false, true, 2},
      {"body until close", "HTTP/1.1 200 OK\r\n\r\na", true, true, 2},
      {"dropped mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\na", false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    RawServer server([&](RawServer::Peer& peer, std::size_t) {
      while (!peer.read_request().empty()) {
        if (requests++ > 0) {
          peer.write(kKeptAlive);
          continue;
        }
        peer.write(c.answer);
        if (c.close_after) return;
      }
    });
    const auto first = harness.run([&]() -> asio::awaitable<std::string> {
      auto exchange = harness.client().start(bare_post(server.url("/x")));
      auto head = co_await exchange.read_head(5s);
      if (!head) co_return "failed: " + head.error().text;
      if (!c.read_body) co_return "dropped";
      auto body = co_await exchange.read_all();
      co_return body ? *body : "failed: " + body.error().text;
    });
    EXPECT_EQ(first, c.read_body ? "a" : "dropped");
    auto second = exchange(harness, server.url("/x"));
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_EQ(second->second, "b");
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST_P(ConnectionTest, HeadIsTheFinalAnswersWithinTheHeadLimit) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
  };
  const Case cases[] = {
      {"interim answers",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nX-Trimmed:   value \t\r\nContent-Length: 2\r\n\r\nok",
       true},
      {"head over the limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(101 * 1024, 'x') +
           "\r\nContent-Length: 2\r\n\r\nok",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawServer::Peer& peer, std::size_t) {
      if (!peer.read_request().empty()) peer.write(c.answer);
      peer.read_request();
    });
    auto result = harness.run([&]() -> asio::awaitable<std::expected<ResponseHead, HttpError>> {
      auto exchange = harness.client().start(bare_post(server.url("/x")));
      auto head = co_await exchange.read_head(5s);
      if (head) {
        auto body = co_await exchange.read_all();
        EXPECT_EQ(body.value_or("failed"), "ok");
      }
      co_return head;
    });
    if (!c.ok) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, HttpError::Kind::Transport);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->status, 201u);
    EXPECT_EQ(result->header("x-trimmed"), "value");
    EXPECT_FALSE(result->header("link").has_value());
  }
}

asio::awaitable<void> wait_for_head(HttpClient& client, std::string url) {
  auto exchange = client.start(bare_post(std::move(url)));
  co_await exchange.read_head(10s);
}

asio::awaitable<void> read_two_chunks(HttpClient& client, std::string url,
                                      std::promise<void>& first) {
  auto exchange = client.start(bare_post(std::move(url)));
  co_await exchange.read_head(5s);
  co_await exchange.read_chunk();
  first.set_value();
  co_await exchange.read_chunk();
}

// The io_context of a worker stops with one connection idle in its pool, one exchange waiting
// for its head and one for its next chunk; the client goes before the worker, as at shutdown.
TEST(WorkerClient, EndsWithItsWorker) {
  testing::MockUpstream upstream;
  upstream.on("/a", testing::MockResponse::json("1"));
  testing::MockResponse slow = testing::MockResponse::json("{}");
  slow.head_delay = 5000ms;
  upstream.on("/slow", slow);
  upstream.on("/stream",
              testing::MockResponse::sse({{0ms, "data: a\n\n"}, {5000ms, "data: b\n\n"}}));
  std::optional<utils::async::Runtime> runtime(utils::async::RuntimeOptions{1, 1, 1});
  std::optional<HttpClient> client(
      utils::async::Executors(runtime->executor(), runtime->worker_executors()));
  const auto worker = runtime->worker_executors()[0];
  auto idle = asio::co_spawn(
      worker,
      [&]() -> asio::awaitable<std::string> {
        auto exchange = client->start(bare_post(upstream.url("/a")));
        co_await exchange.read_head(5s);
        co_return (co_await exchange.read_all()).value_or("failed");
      },
      asio::use_future);
  ASSERT_EQ(idle.get(), "1");
  std::promise<void> streaming;
  asio::co_spawn(worker, wait_for_head(*client, upstream.url("/slow")), asio::detached);
  asio::co_spawn(worker, read_two_chunks(*client, upstream.url("/stream"), streaming),
                 asio::detached);
  ASSERT_EQ(streaming.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(upstream.wait_for_requests(3));
  runtime->shutdown();
  client.reset();
  runtime.reset();
}

}  // namespace
}  // namespace plovrek::models::http_client
