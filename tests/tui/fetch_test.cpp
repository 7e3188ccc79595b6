/*
 * Drives the remote side of the dashboard against a mock HTTP server on loopback: forming the
 * request from endpoint and window, decoding the answer and turning failures into text. Tests of
 * the whole app go through refresh, which updates the figures, label and error the app holds;
 * narrower ones await fetch on a RemoteSource and look at its result. Both run on the fixture's
 * single io_context, which advances only while a helper pumps it. The server's own record of
 * requests and connections shows what really went over the wire.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "tests/support/log_capture.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tui/tui.hpp"

namespace plovrek::tui {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::MockResponse;
using testing::MockUpstream;
using ::testing::StartsWith;

constexpr const char* kToken = "tok-very-secret-4711";

// `quota` is spliced in as raw JSON after the usage object, so it must bring its own leading
// comma, as kQuota does; left empty, the body has no quota at all. std::to_string writes 3 as
// 3.000000, which is still a valid JSON number.
std::string usage_body(double requests, std::string quota = "") {
  return "{\"usage\":{\"total_cost\":0.5,\"total_savings\":0.0,\"total_requests\":" +
         std::to_string(requests) +
         ",\"active_connections\":0.0,\"errors\":0.0,\"model_tokens\":{\"m1\":{\"input\":10,"
         "\"output\":5}},\"model_costs\":{\"m1\":0.5},\"model_latencies\":{},"
         "\"model_selections\":{},\"triggered_routes\":{},\"errors_by_type\":{}}" +
         quota + "}";
}

// The cost limit and its remainder are null here, so decoding has to accept null next to plain
// numbers.
constexpr const char* kQuota =
    ",\"quota\":{\"period\":\"monthly\",\"requests\":{\"limit\":100,\"used\":3,\"remaining\":97},"
    "\"cost\":{\"limit\":null,\"used\":0.5,\"remaining\":null},\"tokens\":{\"used\":15}}";

MockResponse usage_answer(std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  MockResponse r = MockResponse::json(std::move(body));
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

class Fetch : public ::testing::Test {
 protected:
  // Runs the awaitable to completion on this test's io_context.
  template <class T>
  T run(asio::awaitable<T> work) {
    // co_spawn only queues the work; the loop then runs the context in 20 ms slices until the
    // future is ready. A context that has run out of work stays stopped and would return at once,
    // hence restart() before each slice.
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return future.get();
  }
  void refresh_once(TuiApp& app) {
    auto future = asio::co_spawn(io, refresh(app), asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    // get() rethrows whatever refresh threw, so tests that read a failure from the app also show
    // that refresh did not throw it.
    future.get();
  }
  TuiApp remote_app(std::string endpoint) {
    return TuiApp::create_remote(io.get_executor(), std::move(endpoint), utils::Secret(kToken));
  }

  asio::io_context io;
  MockUpstream server;
};

TEST_F(Fetch, RequestsTheWindowWithTheBearerToken) {
  server.on("/v1/usage", usage_answer(usage_body(3)));
  // The trailing slashes must vanish from the request target but stay in the label, which repeats
  // the endpoint as it was given.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "///";
  TuiApp app = remote_app(endpoint);
  refresh_once(app);
  app.next_window();
  refresh_once(app);
  // Stepping sends nothing by itself: the windows passed over here leave no request, so the server
  // sees three requests for four steps.
  for (int i = 0; i < 3; ++i) app.next_window();
  refresh_once(app);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/usage?window=lifetime");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_EQ(requests[1].target, "/v1/usage?window=period");
  EXPECT_EQ(requests[2].target, "/v1/usage?window=mtd");
  // The client's connection is reused from one fetch to the next.
  EXPECT_EQ(server.connection_count(), 1u);

  EXPECT_EQ(app.server_label, endpoint + " \u00b7 window: month-to-date");
  EXPECT_EQ(app.snapshot.total_requests, 3.0);
  EXPECT_EQ(app.snapshot.model_tokens.at("m1").input, 10.0);
}

TEST_F(Fetch, FailuresKeepTheLastGoodFiguresAndShowTheMessage) {
  // Answers are served in this order, one per refresh: good with range and quota, refused, a body
  // that does not decode, and good without range or quota. Adding a refresh below shifts all the
  // later expectations.
  server.on_sequence(
      "/v1/usage", {usage_answer(usage_body(3, kQuota), {{"x-plovrek-usage-from", "2024-05-01"},
                                                         {"x-plovrek-usage-to", "2024-05-07"}}),
                    MockResponse::json("{\"error\":{\"message\":\"no\"}}", 401),
                    usage_answer("{\"usage\":{\"total_cost\":1.0}}"), usage_answer(usage_body(5))});
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port());
  TuiApp app = remote_app(endpoint);
  RemoteSource& remote = *app.remote();

  refresh_once(app);
  EXPECT_EQ(app.server_label, endpoint + " \u00b7 window: lifetime (2024-05-01..2024-05-07)");
  ASSERT_NE(app.quota(), nullptr);
  EXPECT_EQ(app.quota()->requests.remaining, 97.0);
  // Takes the current 3 requests as the baseline that app.snapshot subtracts from here on.
  app.reset();
  ASSERT_TRUE(remote.baseline);

  refresh_once(app);
  EXPECT_EQ(remote.error, "server returned HTTP 401");
  EXPECT_EQ(app.server_label, endpoint +
                                  " \u00b7 window: lifetime (2024-05-01..2024-05-07) \u00b7 error: "
                                  "server returned HTTP 401");
  // remote.snapshot keeps the server's own figure, so it is still 3 after the reset; the
  // subtraction shows only in app.snapshot.
  EXPECT_EQ(remote.snapshot.total_requests, 3.0);
  EXPECT_TRUE(remote.baseline);
  EXPECT_NE(app.quota(), nullptr);

  refresh_once(app);
  ASSERT_TRUE(remote.error);
  EXPECT_THAT(*remote.error, StartsWith("invalid response: missing field `total_savings`"));
  EXPECT_TRUE(remote.range);  // a body that does not decode does not update the range either

  // A good answer replaces everything: the error goes, and so do the old range and quota, because
  // this answer carries neither. The baseline survives, which gives the 2 below.
  refresh_once(app);
  EXPECT_FALSE(remote.error);
  EXPECT_FALSE(remote.range);
  EXPECT_EQ(app.quota(), nullptr);
  EXPECT_EQ(app.server_label, endpoint + " \u00b7 window: lifetime");
  EXPECT_EQ(app.snapshot.total_requests, 2.0);  // 5 minus the 3 at the reset
}

TEST_F(Fetch, RefusedAnswerBodyIsNeverRead) {
  MockResponse refused = MockResponse::json("{}", 401);
  // The head with the 401 is sent at once and only the body is held for three seconds, so fetch
  // has to decide on the status alone.
  refused.body_delay = std::chrono::milliseconds(3000);
  server.on("/v1/usage", refused);
  // Copies the source out of a temporary app, so it must stay usable after that app is gone.
  RemoteSource source = *remote_app(server.url("")).remote();
  auto result = run(source.fetch());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "server returned HTTP 401");
  // The client hung up while the server still held the body back.
  EXPECT_TRUE(server.wait_until([](const auto& requests) {
    return !requests.empty() && requests[0].client_closed && !requests[0].completed;
  }));
}

TEST_F(Fetch, RangeNeedsBothPrintableHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool range;
  };
  // The last case has both headers, but the byte 0xE9 is not printable ASCII. The whole range is
  // then dropped, not just its end, and the fetch still succeeds.
  const std::vector<Case> cases = {
      {{{"x-plovrek-usage-from", "2024-05-01"}, {"x-plovrek-usage-to", "2024-05-07"}}, true},
      {{{"x-plovrek-usage-from", "2024-05-01"}}, false},
      {{{"x-plovrek-usage-to", "2024-05-07"}}, false},
      {{{"x-plovrek-usage-from", "2024-05-01"}, {"x-plovrek-usage-to", "2024-05-\xE9"}}, false},
  };
  RemoteSource source = *remote_app(server.url("")).remote();
  // One source serves all the cases, and the first has a range. The later ones thus also show that
  // a range is taken from its own answer and not carried over.
  for (const auto& c : cases) {
    server.on("/v1/usage", usage_answer(usage_body(1), c.headers));
    auto result = run(source.fetch());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->range.has_value(), c.range);
  }
}

TEST_F(Fetch, TransportFailuresAreRequestFailures) {
  // A port nobody listens on.
  std::uint16_t closed_port = 0;
  {
    // Port 0 lets the kernel pick a free port. The acceptor closes at the end of this block, so
    // later connections to that port are refused.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  // A refused connection, an endpoint made only of slashes and a scheme that is not HTTP must all
  // surface with the same prefix.
  for (std::string endpoint : {"http://127.0.0.1:" + std::to_string(closed_port),
                               std::string("///"), std::string("ftp+nope://127.0.0.1/")}) {
    TuiApp app = remote_app(endpoint);
    refresh_once(app);
    ASSERT_TRUE(app.remote()->error) << endpoint;
    EXPECT_THAT(*app.remote()->error, StartsWith("request failed: ")) << endpoint;
    // No refresh has succeeded yet, so the figures are still the default ones.
    EXPECT_EQ(app.snapshot, MetricsSnapshot{});
    EXPECT_THAT(app.server_label, HasSubstr(" \u00b7 error: request failed: "));
  }
}

TEST_F(Fetch, EndpointsWithoutHttpSchemeFailEveryFetch) {
  server.on("/v1/usage", usage_answer(usage_body(1)));
  // Accepts and never answers: an FTP client would wait there for a greeting until the time-out.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_port = std::to_string(silent.local_endpoint().port());
  const std::string served = server.url("").substr(std::string("http://").size());
  for (const std::string& endpoint :
       {served, "ftp://127.0.0.1:" + silent_port, std::string("file:///etc")}) {
    RemoteSource source = *remote_app(endpoint).remote();
    auto result = run(source.fetch());
    ASSERT_FALSE(result) << endpoint;
    EXPECT_EQ(result.error(),
              "request failed: Unsupported protocol: only http:// and https:// URLs are allowed")
        << endpoint;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Fetch, SilentServerIsBoundedByTheTimeout) {
  MockResponse silent = MockResponse::json("{}");
  silent.head_delay = std::chrono::milliseconds(10000);
  server.on("/v1/usage", silent);
  RemoteSource source = *remote_app(server.url("")).remote();
  // The limit is a field of the source, lowered here to 200 ms against a server that holds its
  // head back for ten seconds.
  source.timeout = std::chrono::milliseconds(200);
  auto result = run(source.fetch());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "request failed: Timeout was reached");

  // The same bound covers a body that stalls after the head.
  MockResponse stalled = usage_answer(usage_body(1));
  // The head now arrives in time, so a limit on connecting or on the first byte would not be
  // enough; it has to span the whole exchange.
  stalled.body_delay = std::chrono::milliseconds(10000);
  server.on("/v1/usage", stalled);
  auto slow_body = run(source.fetch());
  ASSERT_FALSE(slow_body);
  EXPECT_EQ(slow_body.error(), "request failed: Timeout was reached");
}

TEST_F(Fetch, TokenNeverReachesTheLog) {
  plovrek::testing::LogCapture capture;
  // One accepted and one refused answer, so that what is logged on either path is searched for the
  // token.
  server.on_sequence("/v1/usage", {usage_answer(usage_body(1)), MockResponse::json("{}", 401)});
  TuiApp app = remote_app(server.url(""));
  refresh_once(app);
  refresh_once(app);
  for (const auto& event : capture.events()) {
    EXPECT_THAT(event.message, ::testing::Not(HasSubstr(kToken)));
    // Structured fields are searched as well as the message, since a value logged there would not
    // appear in the message text.
    for (const auto& [name, value] : event.fields) {
      EXPECT_THAT(value, ::testing::Not(HasSubstr(kToken))) << name;
    }
  }
  EXPECT_THAT(app.server_label, ::testing::Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace plovrek::tui
