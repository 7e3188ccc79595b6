/*
 * Runs HttpClient against a local mock upstream on both roads and checks whole bodies, timeouts,
 * cancellation, connection reuse, size caps and error kinds. A test registers answers by path,
 * starts an exchange inside a coroutine, awaits the head and then the body, and compares the
 * outcome on its own thread. The coroutines capture the test's locals by reference, which works
 * because `run` and `finish` block until they have ended.
 */
#include "models/http_client/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "tests/models/http_client/harness.hpp"
#include "tests/support/mock_upstream.hpp"

namespace plovrek::models::http_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::MockResponse;
using testing::MockUpstream;

using test::Harness;
using test::Road;

// Built anew for each test, so no connection carries over from another one. The test body's
// locals, the upstream among them, are destroyed before the harness and its client.
class HttpClientTest : public ::testing::TestWithParam<Road> {
 protected:
  // Must stay above `client`, whose initializer reaches into it.
  Harness harness{GetParam()};
  HttpClient& client = harness.client();

  template <class Make>
  auto run(Make make) {
    return harness.run(std::move(make));
  }
};

INSTANTIATE_TEST_SUITE_P(Roads, HttpClientTest, ::testing::Values(Road::Curl, Road::Worker),
                         test::road_name);

HttpRequest post(std::string url, std::string body = "{}") {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(body);
  return request;
}

TEST_P(HttpClientTest, PostsAndReadsTheWholeAnswer) {
  MockUpstream upstream;
  upstream.on("/v1/chat", MockResponse::json(R"({"ok":true})", 201));
  const std::string big(200000, 'b');
  auto result = run([&]() -> asio::awaitable<std::pair<unsigned, std::string>> {
    auto exchange = client.start(post(upstream.url("/v1/chat"), big));
    auto head = co_await exchange.read_head(2s);
    // The ASSERT_ macros expand to a plain return, which a coroutine cannot contain, so checks
    // inside coroutines use EXPECT_.
    EXPECT_TRUE(head.has_value());
    auto body = co_await exchange.read_all();
    EXPECT_TRUE(body.has_value());
    EXPECT_EQ(head->header("content-type"), "application/json");
    co_return std::pair{head->status, *body};
  });
  EXPECT_EQ(result.first, 201u);
  EXPECT_EQ(result.second, R"({"ok":true})");
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, big);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // curl can add `Expect: 100-continue` to a large POST by itself and then wait for an interim
  // answer; the client has to suppress that.
  EXPECT_FALSE(requests[0].header("expect").has_value());
}

// The first body is 300000 digits plus 5 MiB of x, 5542880 bytes; the second is 50 chunks of
// 100000 bytes, 5000000 in total.
TEST_P(HttpClientTest, LargeAnswersArriveWholeThroughPausedReads) {
  MockUpstream upstream;
  std::string big;
  for (int i = 0; i < 300000; ++i) big += std::to_string(i % 10);
  big += std::string(5 << 20, 'x');
  upstream.on("/big", MockResponse::text(big, 200));
  MockResponse chunked = MockResponse::sse({});
  for (int i = 0; i < 50; ++i) chunked.chunks.emplace_back(0ms, std::string(100000, 'a' + i % 26));
  upstream.on("/chunked", chunked);
  for (const char* path : {"/big", "/chunked"}) {
    auto body = run([&]() -> asio::awaitable<std::string> {
      auto exchange = client.start(post(upstream.url(path)));
      auto head = co_await exchange.read_head(2s);
      EXPECT_TRUE(head.has_value());
      auto all = co_await exchange.read_all();
      co_return all.value_or("failed");
    });
    if (std::string(path) == "/big") {
      // Compared as a bool so that a mismatch prints the size and not megabytes of text.
      EXPECT_TRUE(body == big) << body.size();
    } else {
      EXPECT_EQ(body.size(), 5000000u);
    }
  }
}

// The ten exchanges whose i is divisible by 4 ask for /slow, whose head takes 300 ms and misses
// their 50 ms limit; the other 30 must succeed meanwhile. On the worker road i % 4 also picks the
// worker, so the slow ones share worker 0.
TEST_P(HttpClientTest, ConcurrentExchangesOnSeveralThreads) {
  MockUpstream upstream;
  upstream.on("/a", MockResponse::sse({{0ms, "data: 1\n\n"}, {5ms, "data: 2\n\n"}}));
  MockResponse slow = MockResponse::json("{}");
  slow.head_delay = 300ms;
  upstream.on("/slow", slow);
  std::atomic<int> whole{0}, timed_out{0};
  for (int i = 0; i < 40; ++i) {
    const bool fast = i % 4 != 0;
    // `fast` is copied because the coroutine outlives this pass of the loop; on the curl road it
    // does not even start before `finish`.
    harness.spawn(i, [&, fast]() -> asio::awaitable<void> {
      auto exchange = client.start(post(upstream.url(fast ? "/a" : "/slow")));
      auto head = co_await exchange.read_head(fast ? 5s : 50ms);
      if (!head) {
        if (head.error().kind == HttpError::Kind::Timeout) ++timed_out;
        co_return;
      }
      auto body = co_await exchange.read_all();
      if (body && *body == "data: 1\n\ndata: 2\n\n") ++whole;
    });
  }
  harness.finish();
  EXPECT_EQ(whole.load(), 30);
  EXPECT_EQ(timed_out.load(), 10);
}

// The limit of 300 ms must end the wait well before the head is due at 1000 ms; the 900 ms bound
// shows that the client did not sit it out.
TEST_P(HttpClientTest, HeadTimeoutEndsTheExchange) {
  MockUpstream upstream;
  MockResponse slow = MockResponse::json("{}");
  slow.head_delay = 1000ms;
  upstream.on("/slow", slow);
  const auto start = std::chrono::steady_clock::now();
  auto kind = run([&]() -> asio::awaitable<HttpError::Kind> {
    auto exchange = client.start(post(upstream.url("/slow")));
    auto head = co_await exchange.read_head(300ms);
    co_return head ? HttpError::Kind::Transport : head.error().kind;
  });
  EXPECT_EQ(kind, HttpError::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  // The upstream may notice the closed connection a little after the client has let go, so this
  // waits for it instead of looking once.
  EXPECT_TRUE(upstream.wait_until(
      [](const auto& requests) { return requests.size() == 1 && requests[0].client_closed; }));
}

// The body comes 500 ms late, past the 200 ms given to read_head. The limit must stop counting
// once the head is in, or read_all would fail.
TEST_P(HttpClientTest, SlowBodyIsNotCutByTheHeadTimeout) {
  MockUpstream upstream;
  MockResponse late_body = MockResponse::json("{\"late\":1}");
  late_body.body_delay = 500ms;
  upstream.on("/late", late_body);
  auto body = run([&]() -> asio::awaitable<std::string> {
    auto exchange = client.start(post(upstream.url("/late")));
    auto head = co_await exchange.read_head(200ms);
    EXPECT_TRUE(head.has_value());
    auto all = co_await exchange.read_all();
    co_return all.value_or("failed");
  });
  EXPECT_EQ(body, "{\"late\":1}");
}

TEST_P(HttpClientTest, CancellationOfTheAwaitingOperationAbortsTheExchange) {
  using namespace asio::experimental::awaitable_operators;
  MockUpstream upstream;
  MockResponse slow = MockResponse::json("{}");
  slow.head_delay = 2000ms;
  upstream.on("/slow", slow);
  auto timer_won = run([&]() -> asio::awaitable<bool> {
    auto exchange = client.start(post(upstream.url("/slow")));
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // `||` takes the operand that finishes first, cancels the other and resumes once that has
    // ended too. Index 1 is the timer: it fires after 200 ms, while the head would take 2000 ms.
    auto winner = co_await (exchange.read_head(10s) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  });
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(upstream.wait_until(
      [](const auto& requests) { return requests.size() == 1 && requests[0].client_closed; }));
}

// Each body is read to its end, since an HTTP/1.1 connection is reusable only after the previous
// answer is consumed. On the curl road the idle connection must also survive between runs of the
// io_context.
TEST_P(HttpClientTest, SequentialExchangesShareOneConnection) {
  MockUpstream upstream;
  upstream.on("/a", MockResponse::json("1"));
  for (int i = 0; i < 3; ++i) {
    auto body = run([&]() -> asio::awaitable<std::string> {
      auto exchange = client.start(post(upstream.url("/a")));
      auto head = co_await exchange.read_head(2s);
      auto all = co_await exchange.read_all();
      co_return all.value_or("failed");
    });
    EXPECT_EQ(body, "1");
  }
  EXPECT_EQ(upstream.connection_count(), 1u);
}

TEST_P(HttpClientTest, ChunksArriveOnDemandAndRedirectsAreNotFollowed) {
  MockUpstream upstream;
  upstream.on("/sse", MockResponse::sse({{0ms, "data: a\n\n"}, {100ms, "data: b\n\n"}}));
  MockResponse redirect = MockResponse::text("moved", 302);
  // Points back to the same upstream, so a followed redirect would show up among its recorded
  // requests.
  redirect.headers.emplace_back("location", upstream.url("/elsewhere"));
  upstream.on("/redirect", redirect);
  auto chunks = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto exchange = client.start(post(upstream.url("/sse")));
    auto head = co_await exchange.read_head(2s);
    EXPECT_TRUE(head.has_value());
    while (true) {
      auto chunk = co_await exchange.read_chunk();
      if (!chunk || !*chunk) break;
      out.push_back(**chunk);
    }
    co_return out;
  });
  std::string joined;
  for (const auto& chunk : chunks) joined += chunk;
  EXPECT_EQ(joined, "data: a\n\ndata: b\n\n");
  // The events are 100 ms apart, so data handed over as it arrives makes at least two chunks,
  // while a client that gathered the body first would give one.
  EXPECT_GE(chunks.size(), 2u);

  auto status = run([&]() -> asio::awaitable<unsigned> {
    auto exchange = client.start(post(upstream.url("/redirect")));
    auto head = co_await exchange.read_head(2s);
    co_await exchange.read_all();
    co_return head ? head->status : 0;
  });
  EXPECT_EQ(status, 302u);
  for (const auto& request : upstream.requests()) EXPECT_NE(request.target, "/elsewhere");
}

// The mock upstream exists just long enough to obtain a port; once it is gone, nothing listens
// there and the connect fails. Both roads must begin the error with curl's text for this; details
// may follow it.
TEST_P(HttpClientTest, TransportErrorsCarryCurlText) {
  std::uint16_t closed_port;
  {
    MockUpstream gone;
    closed_port = gone.port();
  }
  auto error = run([&]() -> asio::awaitable<HttpError> {
    auto exchange = client.start(post("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
    auto head = co_await exchange.read_head(2s);
    co_return head ? HttpError{} : head.error();
  });
  EXPECT_EQ(error.kind, HttpError::Kind::Transport);
  EXPECT_TRUE(error.text.starts_with("Couldn't connect to server")) << error.text;
}

// A chunked body is complete only with its zero-length last chunk. Without it read_all must report
// an error, not return the event that did arrive as a short success.
TEST_P(HttpClientTest, DroppedChunkedBodyIsAReadError) {
  MockUpstream upstream;
  MockResponse dropped = MockResponse::sse({{0ms, "data: a\n\n"}});
  dropped.drop_before_last_chunk = true;
  upstream.on("/drop", dropped);
  auto result = run([&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
    auto exchange = client.start(post(upstream.url("/drop")));
    auto head = co_await exchange.read_head(2s);
    EXPECT_TRUE(head.has_value());
    co_return co_await exchange.read_all();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpError::Kind::Transport);
}

// The cap is inclusive: 1000 bytes pass and 1001 do not, also when they come as 600 + 400 or 600 +
// 401.
TEST_P(HttpClientTest, ReadAllStopsAtItsCapAndAbortsTheTransfer) {
  struct Case {
    const char* path;
    MockResponse answer;
    bool fits;
  };
  MockResponse announced = MockResponse::endless(std::string(4096, 'a'), "text/plain");
  // This is 2^31, one more than a signed 32-bit integer can hold.
  announced.headers.emplace_back("content-length", "2147483648");
  // The order matters: the exchanges run one after another, and the last check looks for
  // /announced and /endless at positions 4 and 5 of six requests.
  const Case cases[] = {
      {"/exact", MockResponse::text(std::string(1000, 'e'), 200), true},
      {"/chunked", MockResponse::sse({{0ms, std::string(600, 'c')}, {0ms, std::string(400, 'c')}}),
       true},
      {"/over", MockResponse::text(std::string(1001, 'o'), 200), false},
      {"/chunked-over",
       MockResponse::sse({{0ms, std::string(600, 'c')}, {0ms, std::string(401, 'c')}}), false},
      {"/announced", announced, false},
      {"/endless", MockResponse::endless(std::string(300, 'n'), "text/event-stream"), false},
  };
  MockUpstream upstream;
  for (const Case& c : cases) upstream.on(c.path, c.answer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = run([&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
      auto exchange = client.start(post(upstream.url(c.path)));
      auto head = co_await exchange.read_head(2s);
      EXPECT_TRUE(head.has_value());
      co_return co_await exchange.read_all(1000);
    });
    if (c.fits) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(result->size(), 1000u);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::TooLarge);
    EXPECT_NE(result.error().text.find("limit of 1000 bytes"), std::string::npos)
        << result.error().text;
  }
  // The endless answers were cut off.
  EXPECT_TRUE(upstream.wait_until([](const auto& requests) {
    return requests.size() == 6 && requests[4].client_closed && requests[5].client_closed;
  }));
}

}  // namespace
}  // namespace plovrek::models::http_client
