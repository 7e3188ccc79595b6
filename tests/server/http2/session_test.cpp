#include "server/http2/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/http/limits.hpp"
#include "tests/server/http_test_support.hpp"
#include "tests/support/http2_client.hpp"

namespace plovrek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using plovrek::testing::Http2Client;
using ::testing::HasSubstr;
using ::testing::Optional;
using testing::sleep_for;
using testing::TestServer;

// What the routes below saw of their requests and bodies.
struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> handler_ended{0};  // a handler's frame was destroyed
  std::atomic<bool> cancellation_flag{false};
  std::atomic<bool> send_failed{false};  // a producer's send reported the client gone
  std::atomic<int> chunks_sent{0};
  std::atomic<int> bodies_seen{0};
};

struct EndGuard {
  std::shared_ptr<Probe> probe;
  ~EndGuard() { ++probe->handler_ended; }
};

// Sends `count` chunks `gap` apart, then ends the body; stops when a send fails.
asio::awaitable<void> produce(http::ChunkSender tx, int count, std::chrono::milliseconds gap,
                              std::shared_ptr<Probe> probe, TaskTracker::Token) {
  for (int i = 0; i < count; ++i) {
    if (i > 0) co_await sleep_for(gap);
    bool sent = co_await tx.send("data: " + std::to_string(i) + "\n\n");
    if (!sent) {
      probe->send_failed = true;
      break;
    }
    ++probe->chunks_sent;
  }
  tx.finish();
}

Handler streaming(std::shared_ptr<Probe> probe, int count, std::chrono::milliseconds gap) {
  return [probe, count, gap](http::Request,
                             http::RequestContext context) -> asio::awaitable<http::Response> {
    auto executor = co_await asio::this_coro::executor;
    auto [tx, rx] = http::make_chunk_channel(executor);
    asio::co_spawn(executor,
                   produce(std::move(tx), count, gap, probe, context.background_tasks->track()),
                   asio::detached);
    co_return http::Response::stream(200, {{"content-type", "text/event-stream"}},
                                     http::StreamBody{std::move(rx), std::nullopt});
  };
}

Router test_router(std::shared_ptr<Probe> probe) {
  Router router;
  router.add("GET", "/a",
             [](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
               co_return http::Response::with_body(200, "text/plain", "a");
             });
  router.add(
      "POST", "/echo",
      [probe](http::Request request, http::RequestContext) -> asio::awaitable<http::Response> {
        ++probe->bodies_seen;
        auto response = http::Response::with_body(200, "text/plain", request.body);
        response.add_header("x-query", request.query);
        response.add_header("x-agent", std::string(request.header("user-agent").value_or("")));
        response.add_header("x-host", std::string(request.header("host").value_or("")));
        co_return response;
      });
  // Answers a request whose body could not be read, as the chat route does.
  router.add(
      "POST", "/tolerant",
      [probe](http::Request request, http::RequestContext) -> asio::awaitable<http::Response> {
        ++probe->bodies_seen;
        co_return http::Response::with_body(request.body_error ? 400 : 200, "text/plain",
                                            request.body_error.value_or(request.body));
      },
      /*behind_auth=*/false, {}, /*answers_body_errors=*/true);
  router.add("GET", "/hop-headers",
             [](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
               auto response = http::Response::with_body(200, "text/plain", "ok");
               response.add_header("Connection", "close");
               response.add_header("Keep-Alive", "timeout=5");
               response.add_header("Proxy-Connection", "close");
               response.add_header("Transfer-Encoding", "chunked");
               response.add_header("Upgrade", "h2c");
               response.add_header("X-Kept", "1");
               co_return response;
             });
  router.add(
      "GET", "/hang",
      [probe](http::Request, http::RequestContext context) -> asio::awaitable<http::Response> {
        EndGuard guard{probe};
        ++probe->started;
        auto flag = context.cancellation;
        try {
          co_await sleep_for(std::chrono::hours(1));
        } catch (...) {
        }
        probe->cancellation_flag = flag->cancelled();
        co_return http::Response::empty(200);
      });
  // Answers once three of its requests run at the same time, so it only completes when the
  // streams of one connection are served concurrently.
  router.add("GET", "/together",
             [probe](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
               ++probe->started;
               for (int i = 0; i < 500 && probe->started.load() < 3; ++i) co_await sleep_for(10ms);
               co_return http::Response::with_body(200, "text/plain",
                                                   std::to_string(probe->started.load()));
             });
  router.add("GET", "/stream", streaming(probe, 4, 100ms));
  router.add("GET", "/endless", streaming(probe, 1000, 20ms));
  router.add(
      "POST", "/guarded",
      [probe](http::Request, http::RequestContext context) -> asio::awaitable<http::Response> {
        ++probe->bodies_seen;
        co_return http::Response::with_body(200, "text/plain",
                                            context.user ? context.user->user_id : "-");
      },
      /*behind_auth=*/true);
  router.guard_routes_behind_auth(
      [](const http::Request& head,
         http::RequestContext& context) -> std::optional<http::Response> {
        if (head.header("authorization") == std::optional<std::string_view>("Bearer ok")) {
          context.user = middleware::auth::AuthenticatedUser{"alice"};
          return std::nullopt;
        }
        return http::Response::json(401, R"({"error":"no"})");
      });
  return router;
}

class Http2SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  TestServer server{test_router(probe)};
};

TEST_F(Http2SessionTest, AnswersRequestsAndAnnouncesItsSettings) {
  Http2Client client(server.port());
  auto a = client.submit("GET", "/a");
  auto echo = client.submit("POST", "/echo?x=1&y", {{"user-agent", "t/1"}}, "hello");
  auto nope = client.submit("GET", "/nope");
  auto wrong = client.submit("POST", "/a", {}, "x");
  ASSERT_TRUE(client.run_until([&] {
    return client.stream(a).closed && client.stream(echo).closed && client.stream(nope).closed &&
           client.stream(wrong).closed;
  }));
  EXPECT_EQ(client.stream(a).status, 200);
  EXPECT_EQ(client.stream(a).body, "a");
  EXPECT_THAT(client.stream(a).header("content-type"), Optional(std::string("text/plain")));
  EXPECT_THAT(client.stream(a).header("content-length"), Optional(std::string("1")));
  EXPECT_TRUE(client.stream(a).header("date"));
  EXPECT_EQ(client.stream(echo).body, "hello");
  EXPECT_THAT(client.stream(echo).header("x-query"), Optional(std::string("x=1&y")));
  EXPECT_THAT(client.stream(echo).header("x-agent"), Optional(std::string("t/1")));
  // Handlers see `:authority` as the host, as over HTTP/1.1.
  EXPECT_THAT(client.stream(echo).header("x-host"), Optional(std::string("127.0.0.1")));
  EXPECT_EQ(client.stream(nope).status, 404);
  EXPECT_EQ(client.stream(wrong).status, 405);
  EXPECT_THAT(client.stream(wrong).header("allow"), Optional(std::string("GET")));

  const auto& settings = client.server_settings();
  EXPECT_EQ(settings.at(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
  EXPECT_GT(settings.at(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 65535u);
  EXPECT_FALSE(settings.contains(NGHTTP2_SETTINGS_ENABLE_PUSH));
}

TEST_F(Http2SessionTest, ConnectionSpecificHeadersNeverReachTheClient) {
  // nghttp2's client treats any of them as a malformed answer, so the stream only completes
  // cleanly when they were removed.
  Http2Client client(server.port());
  auto id = client.submit("GET", "/hop-headers");
  ASSERT_TRUE(client.wait_closed(id));
  const auto& result = client.stream(id);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.close_error, 0u);
  EXPECT_EQ(result.body, "ok");
  EXPECT_THAT(result.header("x-kept"), Optional(std::string("1")));
  for (const char* name :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    EXPECT_FALSE(result.header(name)) << name;
  }
}

TEST_F(Http2SessionTest, ABodyBeyondTheCapGets413AndTheConnectionGoesOn) {
  Http2Client client(server.port());
  auto big = client.submit("POST", "/echo", {}, std::string(http::kMaxRequestBodyBytes + 1, 'x'));
  ASSERT_TRUE(client.wait_closed(big, 30s));
  EXPECT_EQ(client.stream(big).status, 413);
  EXPECT_EQ(client.stream(big).body, http::kBodyTooLargeJson);
  // A declared length beyond the cap is refused before any of the body is sent.
  auto declared = client.submit("POST", "/echo", {{"content-length", "40000000"}}, std::nullopt,
                                /*keep_open=*/true);
  ASSERT_TRUE(client.wait_closed(declared));
  EXPECT_EQ(client.stream(declared).status, 413);
  EXPECT_TRUE(client.stream(declared).reset_by_server);
  EXPECT_EQ(client.stream(declared).close_error, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(probe->bodies_seen.load(), 0);

  auto next = client.submit("POST", "/echo", {}, "small");
  ASSERT_TRUE(client.wait_closed(next));
  EXPECT_EQ(client.stream(next).body, "small");
}

// A body that cannot be read whole reaches no route over HTTP/2, not even one that answers body
// errors. One whose length disagrees with its content-length is malformed: nghttp2 resets it with
// PROTOCOL_ERROR as it takes in the frame that shows it, before the session sees the body end. A
// stream the client reset has nobody left to answer. The connection serves the next request.
TEST_F(Http2SessionTest, UnreadableBodiesAreResetAndReachNoRoute) {
  struct Case {
    const char* name;
    std::string declared;  // content-length
    bool client_resets;    // else the body ends with END_STREAM
    std::uint32_t close_error;
  };
  const Case cases[] = {
      {"ended short of its content-length", "100", false, NGHTTP2_PROTOCOL_ERROR},
      {"longer than its content-length", "2", false, NGHTTP2_PROTOCOL_ERROR},
      {"reset by the client mid-body", "100", true, NGHTTP2_CANCEL},
  };
  Http2Client client(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = client.submit("POST", "/tolerant", {{"content-length", c.declared}},
                            std::string(R"({"model":)"), /*keep_open=*/c.client_resets);
    if (c.client_resets) client.reset(id);
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.stream(id).status, 0);
    EXPECT_EQ(client.stream(id).reset_by_server, !c.client_resets);
    EXPECT_EQ(client.stream(id).close_error, c.close_error);
    // Frames are taken in order: once this is answered, the one above has been dealt with.
    auto next = client.submit("POST", "/tolerant", {}, "{}");
    ASSERT_TRUE(client.wait_closed(next));
    EXPECT_EQ(client.stream(next).status, 200);
  }
  EXPECT_EQ(probe->bodies_seen.load(), 3);  // the follow-ups alone
}

TEST_F(Http2SessionTest, AStreamedBodyLeavesChunkByChunk) {
  Http2Client client(server.port());
  auto id = client.submit("GET", "/stream");
  // The first chunk is there while the producer still has three to send.
  ASSERT_TRUE(client.run_until([&] { return !client.stream(id).chunks.empty(); }));
  EXPECT_LT(probe->chunks_sent.load(), 4);
  EXPECT_FALSE(client.stream(id).closed);
  ASSERT_TRUE(client.wait_closed(id));
  const auto& result = client.stream(id);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\n");
  EXPECT_EQ(result.chunks.size(), 4u);
  EXPECT_EQ(result.close_error, 0u);
  EXPECT_FALSE(result.header("content-length"));
}

TEST_F(Http2SessionTest, AClientResetCancelsTheHandlerAndClosesTheChannel) {
  Http2Client client(server.port());
  auto hang = client.submit("GET", "/hang");
  ASSERT_TRUE(client.run_until([&] { return probe->started.load() == 1; }));
  client.reset(hang);
  ASSERT_TRUE(client.run_until([&] { return probe->handler_ended.load() == 1; }));
  EXPECT_TRUE(probe->cancellation_flag.load());

  auto endless = client.submit("GET", "/endless");
  ASSERT_TRUE(client.run_until([&] { return !client.stream(endless).chunks.empty(); }));
  client.reset(endless);
  ASSERT_TRUE(client.run_until([&] { return probe->send_failed.load(); }));

  auto next = client.submit("GET", "/a");
  ASSERT_TRUE(client.wait_closed(next));
  EXPECT_EQ(client.stream(next).body, "a");
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(Http2SessionTest, ALostConnectionEndsItsStreams) {
  {
    Http2Client client(server.port());
    auto endless = client.submit("GET", "/endless");
    client.submit("GET", "/hang");
    ASSERT_TRUE(client.run_until(
        [&] { return !client.stream(endless).chunks.empty() && probe->started.load() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return probe->send_failed.load(); }));
  EXPECT_TRUE(eventually([&] { return probe->handler_ended.load() == 1; }));
  EXPECT_TRUE(probe->cancellation_flag.load());
  EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 0; }));
}

TEST_F(Http2SessionTest, StreamsOfOneConnectionRunConcurrently) {
  Http2Client client(server.port());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(client.submit("GET", "/together"));
  ASSERT_TRUE(client.run_until(
      [&] { return std::ranges::all_of(ids, [&](auto id) { return client.stream(id).closed; }); }));
  for (auto id : ids) EXPECT_EQ(client.stream(id).body, "3");
}

TEST_F(Http2SessionTest, ARefusedStreamGets401AndTheConnectionServesTheNext) {
  Http2Client client(server.port());
  // Still sending its body when refused: the answer comes first, then a reset with NO_ERROR.
  auto refused = client.submit("POST", "/guarded", {{"content-type", "application/json"}},
                               std::string("{\"partial"), /*keep_open=*/true);
  ASSERT_TRUE(client.wait_closed(refused));
  const auto& result = client.stream(refused);
  EXPECT_EQ(result.status, 401);
  EXPECT_EQ(result.body, R"({"error":"no"})");
  EXPECT_TRUE(result.reset_by_server);
  EXPECT_EQ(result.close_error, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_FALSE(result.header("connection"));
  EXPECT_FALSE(result.header("www-authenticate"));

  auto whole = client.submit("POST", "/guarded", {}, "{}");  // refused with its body complete
  auto allowed = client.submit("POST", "/guarded", {{"authorization", "Bearer ok"}}, "{}");
  ASSERT_TRUE(client.run_until(
      [&] { return client.stream(whole).closed && client.stream(allowed).closed; }));
  EXPECT_EQ(client.stream(whole).status, 401);
  EXPECT_EQ(client.stream(allowed).status, 200);
  EXPECT_EQ(client.stream(allowed).body, "alice");
  EXPECT_EQ(probe->bodies_seen.load(), 1);
}

// A value with blanks at its ends is malformed to RFC 9113, but the same header over HTTP/1.1
// is taken without them: the stream is not reset, and the route sees the trimmed value.
TEST_F(Http2SessionTest, BlanksAroundAFieldValueAreTrimmedNotReset) {
  Http2Client client(server.port());
  std::vector<std::int32_t> ids;
  for (const std::string value : {"Bearer ok ", "Bearer ok\t", " Bearer ok", "Bearer ok \t "}) {
    ids.push_back(client.submit("POST", "/guarded", {{"authorization", value}}, "{}"));
  }
  const auto agent = client.submit("POST", "/echo", {{"user-agent", " probe/1 "}}, "x");
  ASSERT_TRUE(client.run_until([&] {
    return client.stream(agent).closed &&
           std::ranges::all_of(ids, [&](auto id) { return client.stream(id).closed; });
  }));
  for (auto id : ids) {
    EXPECT_EQ(client.stream(id).status, 200);
    EXPECT_EQ(client.stream(id).body, "alice");
  }
  EXPECT_EQ(client.stream(agent).header("x-agent"), std::optional<std::string>("probe/1"));
}

TEST_F(Http2SessionTest, TheDrainFinishesOpenStreamsAndTakesNoNewOnes) {
  Http2Client client(server.port());
  auto id = client.submit("GET", "/stream");
  ASSERT_TRUE(client.run_until([&] { return !client.stream(id).chunks.empty(); }));
  server.shutdown();
  // The shutdown notice, then the final GOAWAY naming the last stream taken.
  ASSERT_TRUE(client.run_until([&] { return client.goaway_count() >= 2; }));
  EXPECT_EQ(client.last_goaway_stream_id(), id);
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.stream(id).body, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\n");
  EXPECT_EQ(client.stream(id).close_error, 0u);
  EXPECT_TRUE(client.wait_disconnected());
  EXPECT_TRUE(server.wait_stopped(5000ms));
}

TEST_F(Http2SessionTest, AnIdleConnectionClosesAtTheDrain) {
  Http2Client client(server.port());
  auto id = client.submit("GET", "/a");
  ASSERT_TRUE(client.wait_closed(id));
  server.shutdown();
  EXPECT_TRUE(client.wait_disconnected());
  EXPECT_TRUE(client.goaway_received());
  EXPECT_TRUE(server.wait_stopped(5000ms));
}

TEST_F(Http2SessionTest, ClosingConnectionsResetsOpenStreams) {
  Http2Client client(server.port());
  auto id = client.submit("GET", "/endless");
  ASSERT_TRUE(client.run_until([&] { return !client.stream(id).chunks.empty(); }));
  server.shutdown();
  server.server().close_connections();
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_NE(client.stream(id).body.find("data: 0"), std::string::npos);
  EXPECT_NE(client.stream(id).close_error, 0u);
  EXPECT_TRUE(client.wait_disconnected());
  EXPECT_TRUE(server.wait_stopped(5000ms));
  EXPECT_TRUE(eventually([&] { return probe->send_failed.load(); }));
}

}  // namespace
}  // namespace plovrek::server
