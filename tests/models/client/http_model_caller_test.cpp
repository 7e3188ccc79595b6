/*
 * Checks HttpModelCaller's buffered calls against a local mock upstream: how the request body is
 * rewritten, how failed answers become errors, and when an exchange is cut off. A test scripts an
 * answer for a path, call runs the coroutine to its end and gives back the text or the error, and
 * the requests recorded by the upstream show what was sent and whether the caller closed the
 * connection. Error texts and log events are also searched for the model's key, which must not
 * appear in them. Most tests use the fixture's set of models, which differ in key, provider
 * settings and timeout.
 */
#include "models/client/http_model_caller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "models/client/provider_routing.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/run_until_ready.hpp"
#include "utils/async/spawn.hpp"
#include "utils/yaml.hpp"

namespace plovrek::models::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using models::UpstreamCallError;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using Kind = UpstreamCallError::Kind;

// Without timeout_ms the endpoint states no limit of its own. Among the fixture's models only
// "slow" gives one.
config::schema::ModelDefinition definition(std::string name, std::string url,
                                           std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  config::schema::ModelDefinition model;
  model.name = std::move(name);
  config::schema::ModelEndpoint endpoint;
  endpoint.url = std::move(url);
  endpoint.timeout_ms = timeout_ms;
  model.endpoints.push_back(endpoint);
  return model;
}

// The caller is declared after the io_context and is thus destroyed before it, which matters
// because it was built with that context's executor.
class HttpModelCallerTest : public ::testing::Test {
 protected:
  // m1 (key test-key) at /m1, m2 (no key, provider block) at /m2, slow (300 ms) at /slow.
  void SetUp() override {
    config::schema::Config config;
    auto m1 = definition("m1", upstream_.url("/m1"));
    m1.access_key = config::schema::AccessKey{utils::Secret("test-key")};
    auto m2 = definition("m2", upstream_.url("/m2"));
    config::schema::ProviderRoutingConfig routing;
    routing.sort = "latency";
    routing.only = std::vector<std::string>{"a"};
    m2.provider_routing = routing;
    // A block that is present but empty differs from no block at all in the configuration, yet the
    // request looks the same: the client's provider member is dropped and nothing replaces it.
    auto empty_block = definition("m3", upstream_.url("/m3"));
    empty_block.provider_routing = config::schema::ProviderRoutingConfig{};
    // The URL carries a user and password so that a failing call can show they are masked in the
    // error text.
    auto masked = definition(
        "masked", "http://user:pw@127.0.0.1:" + std::to_string(upstream_.port()) + "/masked");
    auto routed = definition("routed", upstream_.url("/routed"));
    // The spaces and capitals are deliberate: the provider name has to be recognised as an
    // aggregator in spite of them for the counting test to pass.
    routed.provider = " OpenRouter ";
    // Shares the path of "routed" and so gets the same answers. Any difference in what is counted
    // comes from the configured provider alone.
    auto direct = definition("direct", upstream_.url("/routed"));
    direct.provider = "openai";
    config.models = {
        m1,     m2,    empty_block, masked, definition("slow", upstream_.url("/slow"), 300),
        routed, direct};
    auto registry = ModelRegistry::from_config(config, std::nullopt);
    // If the registry is refused, the fatal failure keeps the test body from running with a null
    // caller_.
    ASSERT_TRUE(registry.has_value());
    caller_ = std::make_shared<HttpModelCaller>(
        std::make_shared<const ModelRegistry>(std::move(*registry)), io_.get_executor());
  }

  std::expected<std::string, UpstreamCallError> call(const std::string& model,
                                                     const std::string& body) {
    // Runs one call to its end on the calling thread's behalf, so when this method returns the
    // upstream has already recorded any request that was answered.
    auto future = asio::co_spawn(io_, caller_->call_model(model, UpstreamBody::from_text(body)),
                                 asio::use_future);
    auto answer = plovrek::testing::run_until_ready(io_, std::move(future));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Turns a parsed answer back into text. Tests can then compare the result with a plain string,
    // and an empty body compares equal to "".
    return answer->to_text();
  }

  // Needs at least one recorded request, as back() on an empty list is undefined. Use it after a
  // call that reached the upstream.
  std::string last_body() { return upstream_.requests().back().body; }

  MockUpstream upstream_;
  asio::io_context io_;
  std::shared_ptr<HttpModelCaller> caller_;
};

TEST_F(HttpModelCallerTest, RewritesTheBodyAndSendsTheKey) {
  upstream_.on("/m1", MockResponse::json(R"({"choices":[]})"));
  upstream_.on("/m2", MockResponse::json("{}"));
  upstream_.on("/m3", MockResponse::json("{}"));
  // The client's model gives way to "m1", and its provider member is removed although m1 has no
  // block of its own. Keys are sorted at each level, so {"y":1,"x":2} goes out as {"x":2,"y":1}.
  auto answer = call("m1", R"({"model":"whatever","messages":[{"role":"user","content":"hi"}],)"
                           R"("provider":{"only":["x"]},"b":{"y":1,"x":2}})");
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer, R"({"choices":[]})");
  auto sent = upstream_.requests().back();
  EXPECT_EQ(sent.body,
            R"({"b":{"x":2,"y":1},"messages":[{"content":"hi","role":"user"}],"model":"m1"})");
  EXPECT_EQ(sent.header("authorization"), "Bearer test-key");
  EXPECT_EQ(sent.header("content-type"), "application/json");

  // The configured block replaces the client's outright: "only" becomes ["a"] and not a mix of "x"
  // and "a".
  ASSERT_TRUE(call("m2", R"({"model":"x","provider":{"only":["x"]}})").has_value());
  EXPECT_EQ(last_body(), R"({"model":"m2","provider":{"only":["a"],"sort":"latency"}})");
  // A model with no key sends no authorization header at all, rather than one with an empty value.
  EXPECT_FALSE(upstream_.requests().back().header("authorization").has_value());
  ASSERT_TRUE(call("m3", R"({"provider":{"only":["x"]}})").has_value());
  EXPECT_EQ(last_body(), R"({"model":"m3"})");

  // Text that is not JSON is sent as it came, even for a model with a provider block, since there
  // is no object to put the block into.
  ASSERT_TRUE(call("m2", "not json").has_value());
  EXPECT_EQ(last_body(), "not json");
  // An array is written again without its space but gets neither model nor provider.
  ASSERT_TRUE(call("m2", "[3, 1]").has_value());
  EXPECT_EQ(last_body(), "[3,1]");
  // Nesting of 200 levels must neither fail the call nor change the body.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  ASSERT_TRUE(call("m2", deep).has_value());
  EXPECT_EQ(last_body(), deep);
}

TEST_F(HttpModelCallerTest, FailedAnswers) {
  using Cause = models::UpstreamFailure::Cause;
  const std::string url = upstream_.url("/m1");
  // The code is in mixed case, so the context-length test has to ignore case. Paired with 400 it
  // gives ContextLengthExceeded, and the same body with 413 stays a plain ModelCallFailed.
  const std::string context_body =
      R"({"error":{"code":"Context_Length_Exceeded","message":"too long"}})";
  const struct {
    MockResponse response;
    Kind kind;
    // The full text, with endpoint and body. It is kept apart from the fields below, which hold
    // less.
    std::string text;
    // What the client may be told.
    Cause cause;
    // The status as received, which is 200 for an answer whose body holds an error object. Such an
    // answer is a failure with the cause NotCompletion.
    std::uint16_t status;
    // Taken from error.message in a JSON body. A plain text body gives none, even when the text
    // itself is readable.
    std::optional<std::string> message;
  } cases[] = {
      {MockResponse::json(context_body, 400), Kind::ContextLengthExceeded,
       "model endpoint '" + url + "' returned status 400 Bad Request: " + context_body,
       Cause::Status, 400, "too long"},
      {MockResponse::json(context_body, 413), Kind::ModelCallFailed,
       "model endpoint '" + url + "' returned status 413 Payload Too Large: " + context_body,
       Cause::Status, 413, "too long"},
      {MockResponse::text("MAXIMUM CONTEXT LENGTH reached", 400), Kind::ContextLengthExceeded,
       "model endpoint '" + url +
           "' returned status 400 Bad Request: MAXIMUM CONTEXT LENGTH reached",
       Cause::Status, 400, std::nullopt},
      {[] {
         auto r = MockResponse::text("busy", 503);
         // The upstream sends its own reason phrase, but the error text uses the standard one for
         // 503, "Service Unavailable".
         r.reason = "Nope";
         return r;
       }(),
       Kind::ModelCallFailed,
       "model endpoint '" + url + "' returned status 503 Service Unavailable: busy", Cause::Status,
       503, std::nullopt},
      {MockResponse::json(R"({"error":{"message":"no credit"}})", 200), Kind::ModelCallFailed,
       "model endpoint '" + url + R"(' returned status 200 OK: {"error":{"message":"no credit"}})",
       Cause::NotCompletion, 200, "no credit"},
      {[&] {
         auto r = MockResponse::text("moved", 302);
         // Gives the 302 a real target on the same upstream, so a caller that followed redirects
         // would leave a request there for the check after the loop to find.
         r.headers.emplace_back("location", upstream_.url("/elsewhere"));
         return r;
       }(),
       Kind::ModelCallFailed, "model endpoint '" + url + "' returned status 302 Found: moved",
       Cause::Status, 302, std::nullopt},
      {MockResponse::text(std::string("bad \xff byte"), 500), Kind::ModelCallFailed,
       "model endpoint '" + url +
           "' returned status 500 Internal Server Error: bad \xEF\xBF\xBD byte",
       Cause::Status, 500, std::nullopt},
  };
  for (const auto& c : cases) {
    upstream_.on("/m1", c.response);
    auto answer = call("m1", "{}");
    ASSERT_FALSE(answer.has_value()) << c.text;
    EXPECT_EQ(answer.error().kind(), c.kind) << c.text;
    // The body byte 0xFF is not valid UTF-8 and shows up as the replacement character, bytes EF BF
    // BD, so the error text is valid whatever the upstream sent.
    EXPECT_EQ(answer.error().text(), c.text);
    const auto& told = answer.error().upstream();
    ASSERT_TRUE(told.has_value()) << c.text;
    EXPECT_EQ(told->cause, c.cause) << c.text;
    EXPECT_EQ(told->model, "m1");
    EXPECT_EQ(told->status, c.status) << c.text;
    EXPECT_EQ(told->message, c.message) << c.text;
    // None of these answers has a retry-after header, so a value here would be made up.
    EXPECT_FALSE(told->retry_after.has_value()) << c.text;
  }
  // Looks over all recorded requests, because a followed redirect would not necessarily be the
  // last one.
  for (const auto& request : upstream_.requests()) EXPECT_NE(request.target, "/elsewhere");

  upstream_.on("/masked", MockResponse::text("x", 500));
  auto masked = call("masked", "{}");
  ASSERT_FALSE(masked.has_value());
  // Only the start is compared, since the port is chosen at run time. The "***" stands in place of
  // both user and password.
  EXPECT_TRUE(masked.error().text().starts_with("model endpoint 'http://***@127.0.0.1:"))
      << masked.error().text();

  EXPECT_EQ(call("nope", "{}").error(), UpstreamCallError::model_not_found("nope"));
}

TEST_F(HttpModelCallerTest, RateLimitsCarryTheirRetryAfter) {
  // The header is handed on as text, so seconds and an HTTP date both pass unchanged. An empty
  // value and one with bytes outside ASCII count as no header.
  const struct {
    const char* header;
    std::optional<std::string> passed;
  } cases[] = {{"7", "7"},
               {"Wed, 21 Oct 2026 07:28:00 GMT", "Wed, 21 Oct 2026 07:28:00 GMT"},
               {"", std::nullopt},
               {"\xC3\xA9t\xC3\xA9", std::nullopt}};  // not ASCII
  for (const auto& c : cases) {
    auto limited = MockResponse::json(R"({"error":{"message":"slow down"}})", 429);
    limited.headers.emplace_back("retry-after", c.header);
    upstream_.on("/m1", limited);
    auto answer = call("m1", "{}");
    ASSERT_FALSE(answer.has_value());
    ASSERT_TRUE(answer.error().upstream().has_value());
    EXPECT_EQ(answer.error().upstream()->status, 429);
    EXPECT_EQ(answer.error().upstream()->retry_after, c.passed) << c.header;
  }
}

TEST_F(HttpModelCallerTest, ErrorBodiesAreCutAfter2000Characters) {
  std::string whole;
  // Each character takes two bytes, so the body has 2000 characters in 4000 bytes. It is kept
  // whole, which shows the limit counts characters and a cut cannot split one.
  for (int i = 0; i < 2000; ++i) whole += "\xC3\xBC";
  upstream_.on("/m1", MockResponse::text(whole, 500));
  EXPECT_TRUE(call("m1", "{}").error().text().ends_with(": " + whole));
  // One character more makes 2001: the first 2000 stay and the mark is added, so the text quoted
  // from the body is longer than 2000 once it has been cut.
  upstream_.on("/m1", MockResponse::text(whole + "\xC3\xBC", 500));
  EXPECT_TRUE(call("m1", "{}").error().text().ends_with(": " + whole + "...[truncated]"));
}

TEST_F(HttpModelCallerTest, TimeoutBoundsTheHeadOnly) {
  MockResponse late_head = MockResponse::json("{}");
  // The head takes 1000 ms against the 300 ms limit of "slow", so the call fails before anything
  // has arrived.
  late_head.head_delay = 1000ms;
  upstream_.on("/slow", late_head);
  auto answer = call("slow", "{}");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().to_string(), "timeout: request timed out after 300ms");
  // Timing out must also drop the connection, otherwise the upstream would go on serving a call
  // nobody waits for.
  EXPECT_TRUE(upstream_.wait_until(
      [](const auto& requests) { return !requests.empty() && requests.back().client_closed; }));

  MockResponse late_body = MockResponse::json("{\"x\":1}");
  // Here the head comes at once and the body 1000 ms later. The call succeeds although it lasts
  // longer than 300 ms, because the limit ends with the head.
  late_body.body_delay = 1000ms;
  upstream_.on("/slow", late_body);
  EXPECT_EQ(call("slow", "{}"), "{\"x\":1}");

  // A success with no body is an empty answer and not an error, even though it is not JSON.
  upstream_.on("/m1", MockResponse::text("", 204));
  EXPECT_EQ(call("m1", "{}"), "");
}

TEST_F(HttpModelCallerTest, CancellationAbortsAndConnectionsAreReused) {
  using namespace asio::experimental::awaitable_operators;
  upstream_.on("/m2", MockResponse::json("{}"));
  ASSERT_TRUE(call("m2", "{}").has_value());
  ASSERT_TRUE(call("m2", "{}").has_value());
  // The second call went out on the connection of the first, which had to be given back once its
  // answer was read in full.
  EXPECT_EQ(upstream_.connection_count(), 1u);
  auto requests = upstream_.requests();
  EXPECT_EQ(requests[0].connection, requests[1].connection);

  MockResponse slow = MockResponse::json("{}");
  slow.head_delay = 2000ms;
  upstream_.on("/m1", slow);
  // The lambda itself is passed, not the awaitable it returns, so co_spawn keeps the closure alive
  // while the coroutine runs. Capturing by reference works because this function waits for the
  // future.
  auto future = asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        // The || operator cancels the side that loses. Index 1 is the timer, which fires at 200 ms
        // while the head would take 2000 ms. A call that failed early would return an error value
        // and win with index 0.
        auto winner = co_await (caller_->call_model("m1", UpstreamBody::from_text("{}")) ||
                                timer.async_wait(asio::use_awaitable));
        co_return winner.index();
      },
      asio::use_future);
  EXPECT_EQ(plovrek::testing::run_until_ready(io_, std::move(future)), 1u);
  // The two calls to m2 come first, so the cancelled call is the third request. Closed but not
  // completed means the caller left before the answer had been sent.
  EXPECT_TRUE(upstream_.wait_until([](const auto& requests) {
    return requests.size() == 3 && requests.back().client_closed && !requests.back().completed;
  }));
}

// The registry is shared by the whole process, so this text also holds what earlier tests counted.
std::string exposition() {
  auto families = metrics::REGISTRY().gather();
  return metrics::encode_text(families);
}

TEST_F(HttpModelCallerTest, CountsTheServingProviderOfAggregatorAnswers) {
  metrics::init_metrics();
  upstream_.on("/routed", MockResponse::json(R"({"provider":"Groq","choices":[{}]})"));
  // Both calls get the same answer naming Groq. Only "routed" is set up as an aggregator, so the
  // count becomes 1 and no series for "direct" appears.
  ASSERT_TRUE(call("routed", "{}").has_value());
  ASSERT_TRUE(call("direct", "{}").has_value());
  // A provider member given twice names no provider.
  upstream_.on("/routed", MockResponse::json(R"({"provider":"A","provider":"B","choices":[{}]})"));
  ASSERT_TRUE(call("routed", "{}").has_value());
  const std::string text = exposition();
  // Expects exactly 1 and takes no count before, so no other test in the process may count Groq
  // for the model "routed".
  EXPECT_NE(text.find(R"(plovrek_model_provider_total{model="routed",provider="Groq"} 1)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(R"(model="direct")"), std::string::npos);
  EXPECT_EQ(text.find(R"(provider="B")"), std::string::npos);
}

TEST_F(HttpModelCallerTest, ErrorAnswersAreLoggedWithoutTheKey) {
  plovrek::testing::LogCapture capture;
  upstream_.on("/m1", MockResponse::text("denied", 401));
  ASSERT_FALSE(call("m1", "{}").has_value());
  bool found = false;
  for (const auto& event : capture.events()) {
    // The search for the key comes before the test on the message, so it covers every captured
    // event and not just the one whose fields are compared.
    for (const auto& [name, value] : event.fields)
      EXPECT_EQ(value.find("test-key"), std::string::npos);
    EXPECT_EQ(event.message.find("test-key"), std::string::npos);
    if (event.message != "Upstream model error response") continue;
    found = true;
    // The fields are compared as a whole, so adding one to this log event means changing this list
    // too.
    EXPECT_EQ(event.fields, (utils::log::Fields{{"model", "m1"},
                                                {"status", "401"},
                                                {"endpoint", upstream_.url("/m1")},
                                                {"response_body", "denied"}}));
  }
  // Without this the test would pass if the event were never logged, as the loop would just skip
  // everything.
  EXPECT_TRUE(found);
}

TEST_F(HttpModelCallerTest, EchoedKeyIsRedactedFromErrorTextsAndLogs) {
  plovrek::testing::LogCapture capture;
  upstream_.on_request("/m1", [](const plovrek::testing::RecordedRequest& request) {
    const std::string echoed = request.header("authorization").value_or("");
    // The key is echoed twice, once after "Bearer" and once bare, so removing just the header form
    // would not do. The second raw string needs the x delimiter because its text contains a
    // bracket followed by a quote.
    return MockResponse::json(
        R"({"error":{"message":"bad header )" + echoed + R"x( (key test-key)"}})x", 401);
  });
  auto answer = call("m1", "{}");
  ASSERT_FALSE(answer.has_value());
  const std::string text = answer.error().to_string();
  EXPECT_EQ(text.find("test-key"), std::string::npos) << text;
  EXPECT_NE(text.find("bad header Bearer [redacted] (key [redacted])"), std::string::npos) << text;
  // Makes sure there is something to search, since the loop below proves nothing on an empty list.
  ASSERT_FALSE(capture.events().empty());
  for (const auto& event : capture.events()) {
    for (const auto& [name, value] : event.fields) {
      EXPECT_EQ(value.find("test-key"), std::string::npos) << value;
    }
  }
}

TEST_F(HttpModelCallerTest, AnswersOverTheCapFailWithoutBeingReadToTheEnd) {
  MockResponse announced = MockResponse::endless(std::string(65536, 'a'), "application/json");
  // Announces one byte more than the cap, so this answer can be refused from its header. The other
  // case announces no length and fails once the bytes read pass the cap, hence the two different
  // messages.
  announced.headers.emplace_back("content-length",
                                 std::to_string(http_client::kMaxUpstreamAnswerBytes + 1));
  const std::pair<MockResponse, const char*> cases[] = {
      {announced, "over the limit of 33554432 bytes"},
      {MockResponse::endless(std::string(65536, 'e'), "text/event-stream"),
       "exceeds the limit of 33554432 bytes"},
  };
  for (const auto& [response, message] : cases) {
    SCOPED_TRACE(message);
    upstream_.on("/m2", response);
    auto answer = call("m2", "{}");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), Kind::ModelCallFailed);
    EXPECT_NE(answer.error().to_string().find(message), std::string::npos)
        << answer.error().to_string();
  }
  // Both bodies are endless, so the exchanges can end only by the caller closing. Waiting is
  // needed because the upstream may notice the close after the call has returned.
  EXPECT_TRUE(upstream_.wait_until([](const auto& requests) {
    return requests.size() == 2 && requests[0].client_closed && requests[1].client_closed;
  }));
}

TEST_F(HttpModelCallerTest, AbortingTheSpawnedTaskAbortsTheExchange) {
  MockResponse slow = MockResponse::json("{}");
  slow.head_delay = 2000ms;
  upstream_.on("/m1", slow);
  auto future = asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<bool> {
        auto handle = utils::async::spawn(co_await asio::this_coro::executor,
                                          caller_->call_model("m1", UpstreamBody::from_text("{}")));
        // Gives the call 100 ms to send its request before the abort. Without the pause the
        // upstream might record no request, and the last check would have nothing to find.
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        co_await timer.async_wait(asio::use_awaitable);
        handle.abort();
        // The aborted call ends at once with an error value (or the join reports the abort).
        auto outcome = co_await handle.join();
        // Either result counts as aborted: a join without an outcome, or an outcome holding an
        // error. The order matters, as the inner value may be read only when the outer one is
        // there. A finished answer gives false.
        co_return !outcome.has_value() || !outcome->has_value();
      },
      asio::use_future);
  EXPECT_TRUE(plovrek::testing::run_until_ready(io_, std::move(future)));
  EXPECT_TRUE(upstream_.wait_until(
      [](const auto& requests) { return !requests.empty() && requests.back().client_closed; }));
}

TEST(ProviderMember, UnconvertibleBlockLeavesTheRequestUnpinned) {
  plovrek::testing::LogCapture capture;
  config::schema::ProviderRoutingConfig routing;
  routing.sort = "price";
  // JSON has no way to write NaN, so this one member makes the block impossible to convert.
  routing.max_price = utils::yaml::YamlValue::floating(std::numeric_limits<double>::quiet_NaN());
  // The whole block is given up, including the valid sort, rather than sent in part. The request
  // then goes out with no provider member and a log message tells of it.
  EXPECT_FALSE(provider_member("m", routing).has_value());
  EXPECT_TRUE(
      capture.contains("Failed to serialize provider_routing; sending the request unpinned"));
}

}  // namespace
}  // namespace plovrek::models::client
