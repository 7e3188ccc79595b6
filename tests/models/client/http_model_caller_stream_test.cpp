/*
 * Runs HttpModelCaller's streaming calls against a local mock upstream and checks both what is
 * sent and what comes back. A test scripts the upstream's answer, then drain opens the stream on
 * the fixture's io_context and collects items until the end, and the test compares those items
 * with the requests the upstream recorded. The caller reads its time from an offset the fixture
 * holds, so a memory lasting minutes is tested without waiting. Answers have to be registered
 * before the call that should meet them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "models/client/http_model_caller.hpp"
#include "models/client/sse_open.hpp"
#include "models/client/upstream_payload.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/run_until_ready.hpp"

namespace plovrek::models::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using models::UpstreamCallError;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using sse::SseEvent;
using Kind = UpstreamCallError::Kind;

// A model with one endpoint, always with a timeout (5 s unless told).
config::schema::ModelDefinition timed_definition(std::string name, std::string url,
                                                 std::uint64_t timeout_ms = 5000) {
  // The one timeout serves two purposes in these tests: it bounds the wait for the answer's head,
  // and later the silence between pieces of an open stream.
  config::schema::ModelDefinition model;
  model.name = std::move(name);
  config::schema::ModelEndpoint endpoint;
  endpoint.url = std::move(url);
  endpoint.timeout_ms = timeout_ms;
  model.endpoints.push_back(endpoint);
  return model;
}

// What a streamed call gave: the opening error, or every item until the stream ended.
struct Drained {
  // When this is set, items stays empty. An error that comes after the stream has opened is not
  // put here but stands as the last entry of items.
  std::optional<UpstreamCallError> open_error;
  std::vector<sse::SseItem> items;
};

// Members are destroyed in reverse order, so the caller goes before the io_context whose executor
// it was given, and the upstream goes last. Keep that order when adding members.
class StreamCallTest : public ::testing::Test {
 protected:
  // m1 (key test-key) at /m1; paused (300 ms) at /paused; counted (no provider) at /counted.
  void SetUp() override {
    config::schema::Config config;
    auto m1 = timed_definition("m1", upstream_.url("/m1"));
    m1.access_key = config::schema::AccessKey{utils::Secret("test-key")};
    config.models = {m1, timed_definition("paused", upstream_.url("/paused"), 300),
                     timed_definition("counted", upstream_.url("/counted"))};
    auto registry = ModelRegistry::from_config(config, std::nullopt);
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
    // caller_.
    ASSERT_TRUE(registry.has_value());
    // Read once, so the caller's clock stands still at this instant until a test stores another
    // offset. The 300 ms timeouts still fire in these tests, so they do not depend on this clock.
    const auto base = std::chrono::steady_clock::now();
    // The clock lambda copies the shared pointer to the offset, so the counter lives as long as
    // the caller that reads it.
    caller_ = std::make_shared<HttpModelCaller>(
        std::make_shared<const ModelRegistry>(std::move(*registry)), io_.get_executor(),
        [base, offset = offset_] { return base + std::chrono::seconds(offset->load()); });
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // The coroutine makes progress only while io_ is run, which run_until_ready does until the
    // future is ready. An exception thrown in the task comes out of the future here.
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    return plovrek::testing::run_until_ready(io_, std::move(future));
  }

  Drained drain(const std::string& model, const std::string& body) {
    // The lambda captures nothing and takes what it needs as parameters by value, because
    // parameters are stored in the coroutine frame while captures would stay in the closure
    // object.
    return run([](std::shared_ptr<HttpModelCaller> caller, std::string model,
                  std::string body) -> asio::awaitable<Drained> {
      Drained drained;
      auto stream = co_await caller->call_model_stream(model, UpstreamBody::from_text(body));
      if (!stream) {
        drained.open_error = stream.error();
        co_return drained;
      }
      while (auto item = co_await stream->next()) drained.items.push_back(std::move(*item));
      // Reached when next() gives an empty optional. An item holding an error does not stop the
      // loop by itself, so the tests also show that nothing follows such an item.
      co_return drained;
    }(caller_, model, body));
  }

  // Counts requests on all paths since the fixture was built. Tests that call more than once
  // therefore take a count before and compare the difference.
  std::size_t request_count() { return upstream_.requests().size(); }

  MockUpstream upstream_;
  asio::io_context io_;
  // Seconds added to the caller's clock, shared with the lambda made in SetUp. Storing 600 here
  // moves that clock ten minutes ahead at once.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<HttpModelCaller> caller_;
};

// Builds the expected items of a stream that delivers only data events and no error.
std::vector<sse::SseItem> data_items(std::initializer_list<const char*> texts) {
  std::vector<sse::SseItem> items;
  for (const char* text : texts) items.emplace_back(SseEvent::data(text));
  return items;
}

TEST_F(StreamCallTest, AsksForAnEventStreamWithUsage) {
  // Two pieces give three items, because the second piece holds a comment frame and a data frame.
  // Frames are split at blank lines, not at the borders of the pieces.
  upstream_.on("/m1", MockResponse::sse({{0ms, "data: a\n\n"}, {0ms, ": ping\n\ndata: b\n\n"}}));
  auto drained = drain("m1", R"({"model":"x","stream_options":{"other":1},"stream":false})");
  ASSERT_FALSE(drained.open_error) << drained.open_error->to_string();
  // The comment keeps the space after its colon, while the data events lose theirs.
  std::vector<sse::SseItem> expected{SseEvent::data("a"), SseEvent::comment(" ping"),
                                     SseEvent::data("b")};
  EXPECT_EQ(drained.items, expected);
  const auto sent = upstream_.requests().back();
  // The client's model and its stream:false are overruled, and include_usage is merged beside the
  // client's own "other" member instead of replacing the object.
  EXPECT_EQ(sent.body,
            R"({"model":"m1","stream":true,"stream_options":{"include_usage":true,"other":1}})");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("authorization"), "Bearer test-key");

  // A stream_options that is not an object cannot be merged into, so the 5 gives way to a fresh
  // object with include_usage alone.
  ASSERT_FALSE(drain("m1", R"({"stream_options":5})").open_error);
  EXPECT_EQ(upstream_.requests().back().body,
            R"({"model":"m1","stream":true,"stream_options":{"include_usage":true}})");
  // A body that does not parse as JSON goes out byte for byte, and the answer is still read as a
  // stream.
  ASSERT_FALSE(drain("m1", "not json").open_error);
  EXPECT_EQ(upstream_.requests().back().body, "not json");
}

TEST(PrepareStreamingPayload, WithoutUsageDropsStreamOptions) {
  const auto body = [](const char* text) { return UpstreamBody::from_text(text); };
  // With the usage flag false the whole stream_options member goes, including what the client put
  // there. This is the form the retry after a rejection sends.
  EXPECT_EQ(prepare_streaming_payload(body(R"({"stream_options":{"include_usage":true},"a":1})"),
                                      "m", false, std::nullopt),
            R"({"a":1,"model":"m","stream":true})");
  // An array has no members to set, so it is only written again in compact form: "[1, 2]" loses
  // its space and gains nothing.
  EXPECT_EQ(prepare_streaming_payload(body("[1, 2]"), "m", true, std::nullopt), "[1,2]");
  // Every member the call sets, merged into the client's in key order.
  config::schema::ProviderRoutingConfig routing;
  routing.sort = "latency";
  // The client's "provider":"p" and "model":"x" are replaced, "stream" is added and include_usage
  // joins "b", while "a", "n" and "z" pass through. The output is sorted by key whatever the input
  // order.
  EXPECT_EQ(prepare_streaming_payload(
                body(R"({"z":0,"stream_options":{"b":1},"provider":"p","n":1,"model":"x","a":[]})"),
                "m", true, routing),
            R"({"a":[],"model":"m","n":1,"provider":{"sort":"latency"},"stream":true,)"
            R"("stream_options":{"b":1,"include_usage":true},"z":0})");
}

TEST_F(StreamCallTest, RetriesOnceWithoutStreamOptionsWhenTheProviderRejectsThem) {
  for (const unsigned status : {400u, 422u}) {
    // The sequence answers the first request with the rejection and the second with a stream. The
    // mixed case of Stream_Options shows that the match on the error text ignores case.
    upstream_.on_sequence("/m1", {MockResponse::text("Unknown field Stream_Options", status),
                                  MockResponse::sse({{0ms, "data: ok\n\n"}})});
    plovrek::testing::LogCapture capture;
    // The second pass of the loop starts with two requests already recorded, so indexes into the
    // list are taken relative to this count.
    const std::size_t before = request_count();
    auto drained = drain("m1", R"({"stream_options":{"x":1}})");
    ASSERT_FALSE(drained.open_error) << drained.open_error->to_string();
    EXPECT_EQ(drained.items, data_items({"ok"}));
    const auto requests = upstream_.requests();
    ASSERT_EQ(requests.size(), before + 2) << status;
    EXPECT_NE(requests[before].body.find("stream_options"), std::string::npos);
    // The retry gives up the client's own {"x":1} as well, not just the include_usage the caller
    // added.
    EXPECT_EQ(requests[before + 1].body, R"({"model":"m1","stream":true})");
    EXPECT_TRUE(capture.contains("Provider rejected stream_options; retrying without"));
  }

  // The retry fails as well: its failure is reported, and there is no third request.
  upstream_.on("/m1", MockResponse::text("stream_options unsupported", 400));
  const std::size_t before = request_count();
  // The client sends no stream_options here, yet the first request carries the member the caller
  // adds, so the rejection and the single retry still take place.
  auto drained = drain("m1", "{}");
  ASSERT_TRUE(drained.open_error);
  EXPECT_EQ(drained.open_error->to_string(),
            "model call failed: model endpoint '" + upstream_.url("/m1") +
                "' returned status 400 Bad Request: stream_options unsupported");
  EXPECT_EQ(request_count(), before + 2);
}

TEST_F(StreamCallTest, RemembersModelsThatAnswerWithAWholeCompletion) {
  // One entry in choices makes this a whole completion. An empty choices array is not enough, as
  // the next test shows.
  upstream_.on("/m1", MockResponse::json(R"({"choices":[{"message":{}}]})"));
  plovrek::testing::LogCapture capture;
  auto first = drain("m1", "{}");
  ASSERT_TRUE(first.open_error);
  EXPECT_EQ(first.open_error->to_string(),
            "streaming unsupported: model 'm1' ignored stream request (content-type "
            "'application/json')");
  EXPECT_TRUE(capture.contains("Provider ignored stream request; memoizing model as non-SSE"));
  EXPECT_EQ(request_count(), 1u);
  // The whole answer travels with the error, to be replayed rather than asked for again.
  const auto& instead = first.open_error->answer_instead();
  ASSERT_NE(instead, nullptr);
  EXPECT_EQ(instead->model, "m1");
  // The answer is held as a parsed value as well as text, so a replay needs no second parse of the
  // body.
  ASSERT_NE(instead->answer.value(), nullptr);
  EXPECT_EQ(instead->answer.to_text(), R"({"choices":[{"message":{}}]})");

  // The model was noted at offset 0 and is held for 600 seconds, so 0 and 599 are the two ends of
  // that span. The request count staying at 1 shows the refusal comes without asking the upstream.
  for (const std::int64_t seconds : {0, 599}) {
    offset_->store(seconds);
    auto held = drain("m1", "{}");
    ASSERT_TRUE(held.open_error);
    EXPECT_EQ(*held.open_error, UpstreamCallError::streaming_unsupported(
                                    "model 'm1' is known to ignore stream requests"));
    EXPECT_EQ(request_count(), 1u);
  }
  // Buffered calls are not held back.
  ASSERT_TRUE(run(caller_->call_model("m1", UpstreamBody::from_text("{}"))).has_value());
  EXPECT_EQ(request_count(), 2u);

  // At exactly 600 seconds the memory has lapsed: the model is asked again, and since it now
  // streams, the call opens.
  offset_->store(600);
  upstream_.on("/m1", MockResponse::sse({{0ms, "data: x\n\n"}}));
  EXPECT_FALSE(drain("m1", "{}").open_error);
  EXPECT_EQ(request_count(), 3u);
}

TEST_F(StreamCallTest, ASuccessThatIsNeitherStreamNorCompletionIsAPlainFailure) {
  // Neither body is a completion, as one has no choices in its array and the other has no choices
  // member. The model must not be noted as unable to stream on such evidence.
  for (const char* body : {R"({"choices":[]})", R"({"id":"x"})"}) {
    upstream_.on("/m1", MockResponse::json(body));
    const std::size_t before = request_count();
    auto drained = drain("m1", "{}");
    ASSERT_TRUE(drained.open_error);
    EXPECT_EQ(*drained.open_error,
              UpstreamCallError::model_call_failed(
                  "model endpoint '" + upstream_.url("/m1") +
                  "' returned 200 with non-SSE content-type 'application/json': " + body));
    EXPECT_EQ(request_count(), before + 1);
    // Not remembered: the next call asks again.
    EXPECT_TRUE(drain("m1", "{}").open_error);
    EXPECT_EQ(request_count(), before + 2);
  }
  auto accepted = MockResponse::sse({{0ms, "data: x\n\n"}});
  auto created = accepted;
  created.status = 201;
  // A content type with bytes outside ASCII is read as empty. The body is a valid event stream,
  // but the type decides, so the call fails and quotes the body.
  created.headers = {{"content-type", "text/html\xC3\xA9"}};  // not ASCII
  upstream_.on("/m1", created);
  EXPECT_EQ(drain("m1", "{}").open_error->text(),
            "model endpoint '" + upstream_.url("/m1") +
                "' returned 200 with non-SSE content-type '': data: x\n\n");
}

TEST_F(StreamCallTest, AcceptsEventStreamContentTypesInAnyCase) {
  // Parameters after the type and upper case are both accepted. The third value has the
  // event-stream type behind another one, so a comparison with the start of the header alone would
  // refuse it.
  for (const char* type : {"text/event-stream; charset=utf-8", "TEXT/EVENT-STREAM",
                           "application/x\ttext/event-stream"}) {
    auto response = MockResponse::sse({{0ms, "data: x\n\n"}});
    response.headers = {{"content-type", type}};
    upstream_.on("/m1", response);
    auto drained = drain("m1", "{}");
    EXPECT_FALSE(drained.open_error) << type;
    EXPECT_EQ(drained.items, data_items({"x"})) << type;
  }
}

TEST_F(StreamCallTest, OpeningFailures) {
  const std::string url = upstream_.url("/m1");
  // Longer than the 2000 characters an error text keeps, so 100 of them must be missing from the
  // expected texts. Streamed calls add no truncation mark, unlike buffered ones.
  std::string long_body(2100, 'e');
  const struct {
    MockResponse response;
    Kind kind;
    std::string text;
  } cases[] = {
      {MockResponse::text(long_body, 500), Kind::ModelCallFailed,
       "model endpoint '" + url +
           "' returned status 500 Internal Server Error: " + std::string(2000, 'e')},
      // The context-length test sees the whole body, beyond the 2000 characters kept.
      {MockResponse::text(long_body + " maximum context length", 400), Kind::ContextLengthExceeded,
       "model endpoint '" + url + "' returned status 400 Bad Request: " + std::string(2000, 'e')},
  };
  for (const auto& c : cases) {
    upstream_.on("/m1", c.response);
    auto drained = drain("m1", "{}");
    ASSERT_TRUE(drained.open_error) << c.text;
    EXPECT_EQ(drained.open_error->kind(), c.kind);
    EXPECT_EQ(drained.open_error->text(), c.text);
  }

  auto late = MockResponse::sse({{0ms, "data: x\n\n"}});
  // The head comes after 1000 ms while the model allows 300 ms, so the call times out before a
  // stream exists and the failure is an opening error.
  late.head_delay = 1000ms;
  upstream_.on("/paused", late);
  EXPECT_EQ(*drain("paused", "{}").open_error,
            UpstreamCallError::timeout("request timed out after 300ms"));
  EXPECT_EQ(*drain("nope", "{}").open_error, UpstreamCallError::model_not_found("nope"));
}

TEST_F(StreamCallTest, OpeningFailuresCarryNoKeyAndNoEndlessBody) {
  plovrek::testing::LogCapture capture;
  // The answer is built from the request, so the upstream sends the caller's own authorization
  // header back in its error text.
  upstream_.on_request("/m1", [](const plovrek::testing::RecordedRequest& request) {
    return MockResponse::text("echo: " + request.header("authorization").value_or(""), 403);
  });
  auto denied = drain("m1", "{}");
  ASSERT_TRUE(denied.open_error.has_value());
  EXPECT_NE(denied.open_error->to_string().find("echo: Bearer [redacted]"), std::string::npos)
      << denied.open_error->to_string();
  for (const auto& event : capture.events()) {
    for (const auto& [name, value] : event.fields) {
      EXPECT_EQ(value.find("test-key"), std::string::npos) << value;
    }
  }

  // An answer that is not an event stream is read whole for its error text, so it needs a bound.
  // At 65536 bytes a piece, the limit of 33554432 is reached after 512 pieces.
  upstream_.on("/counted", MockResponse::endless(std::string(65536, 'j'), "application/json"));
  auto endless = drain("counted", "{}");
  ASSERT_TRUE(endless.open_error.has_value());
  EXPECT_EQ(endless.open_error->kind(), Kind::ModelCallFailed);
  EXPECT_NE(endless.open_error->to_string().find("exceeds the limit of 33554432 bytes"),
            std::string::npos)
      << endless.open_error->to_string();
  // Two requests are expected, the denied one and this one. The closed connection shows that the
  // caller hung up on a body that would never end.
  EXPECT_TRUE(upstream_.wait_until(
      [](const auto& requests) { return requests.size() == 2 && requests[1].client_closed; }));
}

TEST_F(StreamCallTest, StreamErrorsEndTheStream) {
  // The pause of 1500 ms exceeds the 300 ms limit of the model. In the mid-frame case "data: two"
  // has no blank line after it, so its event is incomplete and an error takes its place.
  const struct {
    std::string name;
    std::vector<std::pair<MockResponse::Delay, std::string>> pieces;
    std::vector<sse::SseItem> items;
  } cases[] = {
      {"pause",
       {{0ms, "data: one\n\n"}, {1500ms, "data: two\n\n"}},
       {SseEvent::data("one"),
        std::unexpected(UpstreamCallError::timeout("no SSE data received within 300ms"))}},
      {"mid-frame",
       {{0ms, "data: one\n\n"}, {0ms, "data: two\n"}},
       {SseEvent::data("one"),
        std::unexpected(UpstreamCallError::model_call_failed("SSE stream ended mid-frame"))}},
      {"clean end", {{0ms, "data: one\n\n"}, {0ms, "data: two\n\n"}}, data_items({"one", "two"})},
  };
  for (const auto& c : cases) {
    upstream_.on("/paused", MockResponse::sse(c.pieces));
    auto drained = drain("paused", "{}");
    ASSERT_FALSE(drained.open_error) << c.name;
    EXPECT_EQ(drained.items, c.items) << c.name;
  }

  // An unfinished event past the frame limit; how much is buffered then depends on how the
  // bytes arrive.
  upstream_.on("/m1", MockResponse::sse(
                          {{0ms, "data: one\n\n"}, {200ms, "data: " + std::string(1048576, 'x')}}));
  // The second piece is "data: " and 1048576 characters, six bytes over the limit with no blank
  // line to end the event. The 200 ms gap lets the first event be handed over before the oversized
  // one arrives.
  auto drained = drain("m1", "{}");
  ASSERT_EQ(drained.items.size(), 2u);
  EXPECT_EQ(drained.items[0], sse::SseItem(SseEvent::data("one")));
  ASSERT_FALSE(drained.items[1].has_value());
  EXPECT_EQ(drained.items[1].error().kind(), Kind::ModelCallFailed);
  EXPECT_TRUE(drained.items[1].error().text().starts_with("SSE frame exceeded 1048576 bytes ("))
      << drained.items[1].error().text();
  EXPECT_TRUE(drained.items[1].error().text().ends_with(" buffered); aborting stream"));
}

TEST_F(StreamCallTest, ReleasingTheStreamEndsTheExchange) {
  upstream_.on("/m1", MockResponse::sse({{0ms, "data: one\n\n"}, {3000ms, "data: two\n\n"}}));
  // The stream is a local of this coroutine, so returning after the first item destroys it while
  // the second piece is still about three seconds away.
  auto first = run([](std::shared_ptr<HttpModelCaller> caller) -> asio::awaitable<sse::SseItem> {
    auto stream = co_await caller->call_model_stream("m1", UpstreamBody::from_text("{}"));
    auto item = co_await stream->next();
    co_return std::move(*item);
  }(caller_));
  EXPECT_EQ(first, sse::SseItem(SseEvent::data("one")));
  // The wait gives up after 2000 ms, before the second piece is due at 3000 ms, so a closed
  // connection has to come from releasing the stream.
  EXPECT_TRUE(upstream_.wait_until(
      [](const auto& requests) { return !requests.empty() && requests.back().client_closed; },
      2000ms));
}

// The value of a counter series in the exposition text, 0 when absent (the registry is
// process-wide, so tests compare before and after).
double series_value(const std::string& series) {
  const std::string text = metrics::encode_text(metrics::REGISTRY().gather());
  // The trailing space makes the match end where the series name ends, and the value follows it:
  // for a line ending in `} 3` the result is 3.
  const auto at = text.find(series + " ");
  if (at == std::string::npos) return 0;
  // std::stod stops at the first character that cannot belong to the number, so the rest of the
  // exposition after the line break does no harm.
  return std::stod(text.substr(at + series.size() + 1));
}

TEST_F(StreamCallTest, CountsTheStreamedProviderOnce) {
  metrics::init_metrics();
  const std::string groq = R"(plovrek_model_provider_total{model="counted",provider="Groq"})";
  const std::string other = R"(plovrek_model_provider_total{model="counted",provider="Other"})";
  const double groq_before = series_value(groq);
  const double other_before = series_value(other);
  // The first event names no provider and must not settle the matter. Groq is the first name seen
  // and is counted, then Other and the second Groq change nothing.
  upstream_.on("/counted", MockResponse::sse({{0ms, "data: {\"choices\":[]}\n\n"},
                                              {0ms, "data: {\"provider\":\"Groq\"}\n\n"},
                                              {0ms, "data: {\"provider\":\"Other\"}\n\n"},
                                              {0ms, "data: {\"provider\":\"Groq\"}\n\n"}}));
  // Reading the provider takes nothing out of the stream, so all four events still arrive.
  // Draining to the end also ensures the later names have been seen before the counters are
  // compared.
  EXPECT_EQ(drain("counted", "{}").items.size(), 4u);
  EXPECT_EQ(series_value(groq), groq_before + 1);
  EXPECT_EQ(series_value(other), other_before);
}

}  // namespace
}  // namespace plovrek::models::client
