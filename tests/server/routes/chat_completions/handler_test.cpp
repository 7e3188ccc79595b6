/*
 * Drives the chat completions handler end to end without a network. A harness holds an application
 * state whose model caller is scripted; a test adjusts that state or the script, posts a JSON
 * body, and then checks the response, the bodies sent upstream and the captured log. Posting runs
 * the handler on its own io_context until no work is left, and a streamed body comes back as
 * finished chunks that can be read afterwards. Scripted plugins are installed through an executor
 * table built from the harness's current decision engine, so an engine has to be in place before
 * its table. The last tests record the logging spans around each event, across a suspended model
 * call and a failure to build a span.
 */
#include "server/routes/chat_completions/handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <regex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "routing/plugins/executor_table.hpp"
#include "routing/plugins/factory.hpp"
#include "routing/plugins/hallucination.hpp"
#include "routing/plugins/jailbreak.hpp"
#include "routing/plugins/pii.hpp"
#include "routing/plugins/semantic_cache.hpp"
#include "routing/strategies/router.hpp"
#include "tests/support/interleave.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/graceful.hpp"
#include "utils/json/parse.hpp"
#include "utils/log_span.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

namespace asio = boost::asio;
using models::UpstreamCallError;
using nlohmann::json;

// Hands out a fixed list of events.
class ListSource : public models::sse::SseEventSource {
 public:
  explicit ListSource(std::deque<models::sse::SseItem> items) : items_(std::move(items)) {}
  // An empty list ends the stream with nullopt, the same as an upstream that closes its connection
  // normally. Items are moved out, so one source can be read through once.
  asio::awaitable<std::optional<models::sse::SseItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<models::sse::SseItem> items_;
};

// Answers every call with a scripted body, or fails, and remembers the bodies it was sent.
class ScriptedCaller : public models::ModelCaller {
 public:
  // Model name and body text of the buffered calls, in call order. Failed calls are recorded too,
  // so an empty list proves the handler never got as far as a buffered call.
  std::vector<std::pair<std::string, std::string>> calls;
  // Bodies of the streamed calls, including those answered with an error or with "cannot stream".
  // The model name is not kept here.
  std::vector<std::string> stream_calls;
  std::optional<std::string> answer;
  // Events of a streamed call; absent: the model cannot stream.
  std::optional<std::deque<models::sse::SseItem>> stream;
  // Makes a streamed call fail before it yields an event. This differs from leaving `stream`
  // unset, which reports that streaming is unsupported and lets the handler fall back to a
  // buffered call.
  std::optional<models::UpstreamCallError> stream_error;
  // The failure of a buffered call without an answer.
  std::optional<models::UpstreamCallError> error;
  // Resume on another thread before answering (needs a multi-threaded run).
  // Lets another coroutine of the worker log "meanwhile" while the call waits.
  bool interleave = false;
  asio::awaitable<std::expected<chat::ModelAnswer, models::UpstreamCallError>> call_model(
      std::string model, models::UpstreamBody body) override {
    // The wait comes before anything is recorded or answered, so the handler is suspended inside
    // its model call while the other coroutine logs.
    if (interleave) co_await plovrek::testing::interleave_logging("meanwhile");
    calls.emplace_back(model, body.to_text());
    // The result starts as a failure and is replaced only if an answer is scripted. Resetting
    // `answer` between two posts therefore turns a working model into a failing one.
    std::expected<chat::ModelAnswer, models::UpstreamCallError> result = std::unexpected(
        error.value_or(models::UpstreamCallError::model_call_failed("upstream down")));
    // The script is parsed as upstream text, so it need not be JSON: a plain sentence is also
    // accepted and becomes the content of a completion.
    if (answer) result = chat::ModelAnswer::from_text(*answer);
    co_return result;
  }
  asio::awaitable<std::expected<models::sse::SseEventStream, models::UpstreamCallError>>
  call_model_stream(std::string, models::UpstreamBody body) override {
    stream_calls.push_back(body.to_text());
    std::expected<models::sse::SseEventStream, models::UpstreamCallError> result =
        std::unexpected(models::UpstreamCallError::streaming_unsupported("no"));
    if (stream_error) {
      result = std::unexpected(*stream_error);
    } else if (stream) {
      // The scripted events are copied into the source, so the script stays whole and a later call
      // would get the same events again.
      result = models::sse::SseEventStream(std::make_unique<ListSource>(*stream));
    }
    co_return result;
  }
};

// Owns the state a handler needs and keeps its own pointer to the caller inside it. Tests can thus
// change the script after construction and read the recorded calls after a post. Fields of `state`
// may be replaced between posts, since the handler is given the state anew for each one.
struct Harness {
  std::shared_ptr<ScriptedCaller> caller = std::make_shared<ScriptedCaller>();
  AppState state;

  // With `default_model` true, a request that matches no rule is routed to m1. Passing false
  // leaves neither a rule nor a default, which is the way to reach the "no routing decision"
  // answer.
  explicit Harness(bool default_model = true) {
    config::schema::ConfigDefaults defaults;
    if (default_model) defaults.default_model = "m1";
    state.defaults = defaults;
    // No rules at all, so the decision comes from the defaults until a test installs an engine of
    // its own.
    state.decision_engine =
        std::make_shared<routing::DecisionEngine>(std::vector<config::schema::RoutingRule>{});
    // Built from the same defaults as the state. A later change to `state.defaults` does not
    // rebuild it.
    state.strategy_router = std::make_shared<routing::strategies::StrategyRouter>(
        routing::strategies::StrategyRouter::from_defaults(defaults));
    state.model_caller = caller;
    state.model_names = std::make_shared<ModelNameSet>(ModelNameSet{"m1", "m2"});
    // Amounts are per million tokens: 0.25 for prompt tokens, 0.025 for cached ones and 2.00 for
    // completion tokens. Only m1 has a price.
    state.model_pricing = std::make_shared<ModelPricingTable>(
        ModelPricingTable{{"m1", {0.25, 0.025, 2.00, 0.0, "USD"}}});
    // An empty table declares no window for any model. A test of the context limit has to supply
    // its own table.
    state.context_windows = std::make_shared<ContextWindowTable>();
    state.usage_store = usage::UsageStore::with_policy(
        config::schema::QuotaPeriod::Monthly, config::schema::AnonymousQuotaPolicy::Exempt);
  }

  // Runs one request to its end. Each post has a fresh io_context, so a harness can serve several
  // requests in turn while its state, caller script and recorded calls carry over.
  http::Response post(std::string body) {
    http::Request request;
    request.method = "POST";
    request.path = "/v1/chat/completions";
    request.body = std::move(body);
    asio::io_context io;
    http::RequestContext context;
    // Background work of the request is registered with the harness's tracker, which lets a test
    // check after the post that none of it is still active.
    context.background_tasks = tracker;
    auto future =
        asio::co_spawn(io, answer(std::move(request), std::move(context)), asio::use_future);
    // Returns only when the context has no work left, so the future is ready by then and `get`
    // does not block. An exception that escaped the handler is rethrown by `get` into the test.
    io.run();
    return future.get();
  }

  std::shared_ptr<TaskTracker> tracker = TaskTracker::create();

 private:
  // The handler's answer. A streamed body is read while its producer runs, as a session reads
  // it (the producer may wait for the client to take what it queued), and handed on as the
  // same chunks already complete.
  asio::awaitable<http::Response> answer(http::Request request, http::RequestContext context) {
    http::Response response =
        co_await handle_chat_completions(state, std::move(request), std::move(context));
    // Buffered answers skip this step and are returned as they are. A stream must be drained here
    // because the io_context that runs its producer is gone once `post` returns.
    if (auto* body = std::get_if<http::StreamBody>(&response.body)) {
      std::vector<std::string> chunks;
      for (;;) {
        auto item = co_await body->chunks.receive();
        // The first item that is not text ends the reading, whatever kind of ending it is. How the
        // stream ended is not passed on: the rebuilt body always looks properly finished.
        if (!std::holds_alternative<std::string>(item)) break;
        chunks.push_back(std::move(std::get<std::string>(item)));
      }
      body->chunks = http::make_finished_chunks(std::move(chunks));
    }
    co_return response;
  }
};

// Every chunk of a streamed body, once its sender has finished.
std::string stream_text(http::Response& response) {
  auto& body = std::get<http::StreamBody>(response.body);
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        std::string all;
        for (;;) {
          auto item = co_await body.chunks.receive();
          if (!std::holds_alternative<std::string>(item)) break;
          all += std::get<std::string>(item);
        }
        co_return all;
      },
      asio::use_future);
  io.run();
  return future.get();
}

// Keeps the order in which the response holds its headers and does not merge duplicates, so a
// comparison with a list checks order and count as well as names.
std::vector<std::string> header_names(const http::Response& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  return names;
}

// Only for buffered answers; on a streamed body `std::get` throws and the test fails with an
// exception. The reference lives as long as the response.
const std::string& body_of(const http::Response& r) { return std::get<std::string>(r.body); }

TEST(ChatHandler, IntakeRefusals) {
  Harness h;
  // Within the body size limit, but more values than a body may hold.
  std::string many_values = R"({"model":"x","messages":[],"pad":[0)";
  // The array already holds one 0, so the loop brings it to kMaxValues + 1 elements, over the
  // limit by itself. At two bytes an element the text stays around 2 MB for a limit of 1000000.
  for (std::size_t i = 0; i < utils::json::kMaxValues; ++i) many_values += ",0";
  many_values += "]}";
  struct Case {
    std::string body;
    unsigned status;
    const char* message_prefix;
  } cases[] = {
      {R"({"model":"","messages":[]})", 400, "Missing required field: model"},
      {R"({"model":"x","messages":[]})", 400, "Missing required field: messages"},
      {R"({"messages":[]})", 400, "Invalid request: missing field `model`"},
      {"", 400, "Invalid JSON: "},
      // Whatever follows the document, a NUL byte as any other.
      {R"({"model":"x","messages":[{"role":"user","content":"hi"}]} x)", 400, "Invalid JSON: "},
      {R"({"model":"x","messages":[{"role":"user","content":"hi"}]})" + std::string(1, '\0'), 400,
       "Invalid JSON: trailing characters at line 1 column 58"},
      {"[1]", 400, "Invalid request: "},
      {many_values, 413,
       "Request body too large: the document holds more than 1000000 JSON values"},
  };
  for (const auto& c : cases) {
    auto r = h.post(c.body);
    // The body is cut to 100 characters because the oversized case would otherwise print about 2
    // MB on failure.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 100);
    auto error = json::parse(body_of(r))["error"];
    EXPECT_TRUE(error["message"].get<std::string>().starts_with(c.message_prefix)) << body_of(r);
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_FALSE(error.contains("code"));
  }
  // The harness is shared by the cases, so this one check covers all of them: a refused body never
  // led to a buffered model call.
  EXPECT_TRUE(h.caller->calls.empty());
}

TEST(ChatHandler, DecisionLogLineNamesOperatorAndCandidateScores) {
  Harness h;
  h.caller->answer = R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})";
  config::schema::RoutingRule rule;
  rule.name = "picked";
  rule.priority = 5;
  rule.operator_ = config::schema::LogicOperator::Nor;  // no conditions: matches
  rule.action.primary_model = "m1";
  // An algorithm and more than one candidate model are what give the decision candidate scores to
  // log; the default decision has no such list.
  rule.action.algorithm = config::schema::ConfidenceConfig{};
  for (const char* m : {"m1", "m2"}) {
    rule.action.model_refs.push_back({m, std::nullopt, std::nullopt});
  }
  plovrek::testing::LogCapture log;
  // Returns the value from the first matching event that has the key, and "?" when there is none,
  // so a missing field fails the comparison instead of passing as "None".
  auto field = [&](std::string_view key) {
    for (const auto& e : log.events()) {
      if (e.message != "Routing decision resolved") continue;
      for (const auto& [k, v] : e.fields) {
        if (k == key) return v;
      }
    }
    return std::string("?");
  };
  // The default decision has neither.
  ASSERT_EQ(h.post(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})").status, 200u);
  EXPECT_EQ(field("matched_operator"), "None");
  EXPECT_EQ(field("algorithm_candidate_scores"), "None");

  // Needed because `field` stops at the first match: without clearing, the checks below would read
  // the line of the previous request again.
  log.clear();
  h.state.decision_engine =
      std::make_shared<routing::DecisionEngine>(std::vector<config::schema::RoutingRule>{rule});
  ASSERT_EQ(h.post(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})").status, 200u);
  EXPECT_EQ(field("matched_rule"), "picked");
  EXPECT_EQ(field("matched_operator"), "NOR");
  // Only the opening is compared, the six characters up to the first score, so the test fixes the
  // format and the order of candidates but not the computed number.
  EXPECT_EQ(field("algorithm_candidate_scores").substr(0, 6), "[(m1, ");
}

// A request can be well formed and still have nowhere to go. With neither a rule nor a default
// model, the handler answers with an internal error in the usual error shape instead of choosing a
// model itself.
TEST(ChatHandler, NoDecisionIs500) {
  Harness h(false);
  auto r = h.post(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(
      body_of(r),
      R"({"error":{"code":"internal_error","message":"No routing decision available","type":"internal_error"}})");
}

TEST(ChatHandler, BufferedAnswerWithCostHeaders) {
  Harness h;
  // Leaves out `object`, `model` and `total_tokens` on purpose, so that the test can tell what the
  // handler adds. `extra` is a field the handler has no use for and must still pass on.
  h.caller->answer =
      R"({"id":"up","created":1,"extra":true,"choices":[{"message":{"content":"hello"},
    "finish_reason":"stop"}],"usage":{"prompt_tokens":1000,"completion_tokens":500,
    "prompt_tokens_details":{"cached_tokens":200}}})";
  auto r = h.post(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200u) << body_of(r);
  ASSERT_EQ(h.caller->calls.size(), 1u);
  EXPECT_EQ(h.caller->calls[0].first, "m1");
  // The client asked for "auto"; the body sent upstream has to carry the model that was chosen, or
  // the upstream would be asked for a name it does not know.
  EXPECT_EQ(json::parse(h.caller->calls[0].second)["model"], "m1");
  // Cached tokens are part of the prompt count and are priced apart: 800 x 0.25 + 200 x 0.025 +
  // 500 x 2.00 = 200 + 5 + 1000 = 1205, and divided by a million that is 0.001205.
  EXPECT_EQ(r.header("x-plovrek-cost"), "0.001205");
  EXPECT_EQ(r.header("x-plovrek-model"), "m1");
  EXPECT_EQ(r.header("x-plovrek-tokens-prompt"), "1000");
  EXPECT_EQ(r.header("x-plovrek-tokens-completion"), "500");
  // The upstream's answer whole, under the answering model, with what a client relies on filled
  // in.
  auto body = json::parse(body_of(r));
  // `total_tokens` is the sum 1000 + 500. The id and creation time come from the upstream and are
  // not replaced. Comparing parsed values leaves key order out of this test.
  EXPECT_EQ(body, json::parse(R"({"id":"up","created":1,"extra":true,"model":"m1",
    "object":"chat.completion","choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],
    "usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500,
    "prompt_tokens_details":{"cached_tokens":200}}})"));
}

TEST(ChatHandler, PlainTextAnswerAndModelFailure) {
  Harness h;
  h.caller->answer = "just text";
  // Turns the accounting headers off for both posts below. The usage in the body is still filled
  // in.
  h.state.defaults.include_cost_headers = false;
  auto r = h.post(R"({"model":"auto","messages":[{"role":"user","content":"hi there"}]})");
  ASSERT_EQ(r.status, 200u);
  auto body = json::parse(body_of(r));
  EXPECT_EQ(body["choices"][0]["message"]["content"], "just text");
  EXPECT_EQ(body["usage"]["completion_tokens"], 3);  // ceil(9 / 4)
  EXPECT_FALSE(r.header("x-plovrek-cost"));

  // Without an answer the caller returns its default failure, which carries no upstream details.
  // The message then names m1, the model the request was routed to.
  h.caller->answer.reset();
  auto failed = h.post(R"({"model":"auto","messages":[{"role":"user","content":"again"}]})");
  EXPECT_EQ(failed.status, 502u);
  EXPECT_EQ(
      body_of(failed),
      R"({"error":{"code":"upstream_error","message":"Model 'm1' call failed","type":"upstream_error"}})");
}

TEST(ChatHandler, StopAtLimitRefusesWithoutCallingUpstream) {
  Harness h;
  h.state.defaults.context_overflow = config::schema::ContextOverflowStrategy::StopAtLimit;
  // A declared window of 100 leaves 90 usable tokens after headroom, and the message quotes both
  // numbers. The 1000-character message is far beyond either, so the result does not hang on the
  // exact estimate.
  h.state.context_windows = std::make_shared<ContextWindowTable>(ContextWindowTable{{"m1", 100}});
  std::string big(1000, 'x');
  auto r = h.post(R"({"model":"auto","messages":[{"role":"user","content":")" + big + R"("}]})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(json::parse(body_of(r))["error"]["message"],
            "Request of ~4352 tokens exceeds model 'm1' effective context window of 90 tokens "
            "(100 declared minus headroom). Reduce the message length or use a model with a "
            "larger context window.");
  EXPECT_TRUE(h.caller->calls.empty());
}

const std::string kChunkA = R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})";
const std::string kChunkB = R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})";
// A chunk with usage but no choices, as an upstream sends at the end of a stream. Its counts
// differ from the estimated ones, so a test can see which of them reached a header.
const std::string kUsageOnly =
    R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})";
// The name "x" is not among the harness's models, yet the request is served by m1 through the
// default decision. There are no `stream_options`, so the client has not asked for a usage chunk.
constexpr const char* kStreamHi =
    R"({"model":"x","messages":[{"role":"user","content":"hi"}],"stream":true})";

TEST(ChatHandler, PassthroughForwardsTheUpstreamStream) {
  using models::sse::SseEvent;
  Harness h;
  // The keepalive sits between two data chunks to show that comments are forwarded in place, not
  // dropped or moved to the end.
  h.caller->stream =
      std::deque<models::sse::SseItem>{SseEvent::data(kChunkA), SseEvent::comment(" keepalive"),
                                       SseEvent::data(kChunkB), SseEvent::data(kUsageOnly)};
  auto r = h.post(kStreamHi);
  ASSERT_EQ(r.status, 200u);
  ASSERT_TRUE(r.is_stream());
  EXPECT_EQ(header_names(r),
            (std::vector<std::string>{"content-type", "cache-control", "x-accel-buffering",
                                      "x-plovrek-cost", "x-plovrek-model",
                                      "x-plovrek-tokens-prompt", "x-plovrek-tokens-completion"}));
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("x-accel-buffering"), "no");
  EXPECT_EQ(r.header("x-plovrek-cost"), "0.000000");
  // Headers leave before the upstream's usage is known. The prompt count is therefore the estimate
  // of 7, not the 5 reported in the last chunk, while completion tokens and cost are still zero.
  EXPECT_EQ(r.header("x-plovrek-tokens-prompt"), "7");
  EXPECT_EQ(r.header("x-plovrek-tokens-completion"), "0");
  // The usage-only chunk is missing here because the client did not ask for it. The data chunks
  // keep the upstream's exact text, and the stream is closed with [DONE] although the script
  // contains no such event.
  EXPECT_EQ(stream_text(r),
            "data: " + kChunkA + "\n\n: keepalive\n\ndata: " + kChunkB + "\n\ndata: [DONE]\n\n");
  ASSERT_EQ(h.caller->stream_calls.size(), 1u);
  EXPECT_EQ(json::parse(h.caller->stream_calls[0])["stream"], true);
  EXPECT_TRUE(h.caller->calls.empty());
  // The producer of the stream runs as a tracked background task; a count above zero would mean it
  // outlived the response it was feeding.
  EXPECT_EQ(h.tracker->active(), 0u);
}

// When the answer is fetched whole, a client that asked for a stream still gets one, made from the
// finished answer: a chunk with role and content, one with the finish reason, one with usage as
// requested, then [DONE].
TEST(ChatHandler, StreamingClientsOfBufferedCallsGetTheReplay) {
  struct Case {
    const char* name;
    bool passthrough;
    bool model_streams;
  };
  const Case cases[] = {{"passthrough off", false, false},
                        {"the model cannot stream", true, false}};
  for (const auto& c : cases) {
    Harness h;
    h.state.defaults.stream_passthrough = c.passthrough;
    h.caller->answer =
        R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";
    auto r = h.post(
        R"({"model":"x","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})");
    ASSERT_EQ(r.status, 200u) << c.name;
    ASSERT_TRUE(r.is_stream()) << c.name;
    // This header marks the forwarded stream and is absent from a replay. The token headers, in
    // contrast, can carry the real usage here, since the answer is complete before the headers are
    // sent.
    EXPECT_FALSE(r.header("x-accel-buffering")) << c.name;
    EXPECT_EQ(r.header("x-plovrek-tokens-prompt"), "3") << c.name;
    // Id and creation time vary from run to run and are matched by shape only. The rest is
    // literal, including key order and the total of 3 + 1 = 4 tokens.
    std::regex expected(
        R"(data: \{"id":"chatcmpl-[0-9a-f]+-[0-9a-f]+","object":"chat.completion.chunk","created":[0-9]+,"model":"m1","choices":\[\{"index":0,"delta":\{"role":"assistant","content":"hi"\}\}\]\}\n\n)"
        R"(data: \{"id":"chatcmpl-[0-9a-f]+-[0-9a-f]+","object":"chat.completion.chunk","created":[0-9]+,"model":"m1","choices":\[\{"index":0,"delta":\{\},"finish_reason":"stop"\}\]\}\n\n)"
        R"(data: \{"id":"chatcmpl-[0-9a-f]+-[0-9a-f]+","object":"chat.completion.chunk","created":[0-9]+,"model":"m1","choices":\[\],"usage":\{"completion_tokens":1,"prompt_tokens":3,"total_tokens":4\}\}\n\n)"
        R"(data: \[DONE\]\n\n)");
    std::string text = stream_text(r);
    EXPECT_TRUE(std::regex_match(text, expected)) << c.name << ": " << text;
    ASSERT_EQ(h.caller->calls.size(), 1u) << c.name;
    auto sent = json::parse(h.caller->calls[0].second);
    // The upstream must be asked for a whole answer whatever the client wanted, so `stream` is
    // switched off and the options that only make sense with it are removed.
    EXPECT_EQ(sent["stream"], false) << c.name;
    EXPECT_FALSE(sent.contains("stream_options")) << c.name;
    // With passthrough on, the handler first tries to stream, learns that the model cannot, and
    // only then makes the buffered call. With it off, no attempt is made.
    EXPECT_EQ(h.caller->stream_calls.size(), c.passthrough ? 1u : 0u) << c.name;
  }
}

// Whole or before a stream's first chunk, a failed call is answered with the status a client can
// act on, a message naming the model and neither the endpoint nor the upstream's body.
TEST(ChatHandler, ModelFailuresAnswerWithTheStatusAClientCanActOn) {
  using Cause = models::UpstreamFailure::Cause;
  // Builds a failure with upstream details. Its internal text holds an endpoint, which must not
  // show up in the answer. The details name m2 while the request is routed to m1, so a message
  // with 'm2' proves that the name was taken from the failure itself.
  auto upstream = [](Cause cause, std::uint16_t status, std::optional<std::string> message = {},
                     std::optional<std::string> retry_after = {}) {
    return UpstreamCallError::model_call_failed("model endpoint 'http://10.0.0.1/v1' said no")
        .with_upstream({cause, "m2", status, std::move(retry_after), std::move(message)});
  };
  struct Case {
    const char* name;
    UpstreamCallError error;
    unsigned status;
    std::string body;
    std::optional<std::string> retry_after = std::nullopt;
  };
  // Statuses 400 and 422 are passed on as the client's own mistake, with the upstream's message if
  // there is one. A 429 stays 429, takes along the retry delay and drops the upstream's wording.
  // Refused credentials, a missing model and server errors become 502, since the client cannot
  // correct them, and a timeout becomes 504. Without details, the message falls back to the routed
  // model m1.
  const Case cases[] = {
      {"bad parameter", upstream(Cause::Status, 400, "Unknown parameter 'foo'"), 400,
       R"({"error":{"message":"Unknown parameter 'foo'","type":"invalid_request_error"}})"},
      {"unprocessable without a message", upstream(Cause::Status, 422), 422,
       R"({"error":{"message":"Model 'm2' refused the request with status 422","type":"invalid_request_error"}})"},
      {"missing model", upstream(Cause::Status, 404), 502,
       R"({"error":{"code":"upstream_error","message":"Model 'm2' failed: its upstream answered status 404","type":"upstream_error"}})"},
      {"rate limited", upstream(Cause::Status, 429, "slow down", "12"), 429,
       R"({"error":{"code":"rate_limit_exceeded","message":"Model 'm2' is rate limited by its provider","type":"rate_limit_exceeded"}})",
       "12"},
      {"key refused", upstream(Cause::Status, 403), 502,
       R"x({"error":{"code":"upstream_auth_error","message":"The provider of model 'm2' refused plovrek's credentials (status 403)","type":"upstream_auth_error"}})x"},
      {"server error", upstream(Cause::Status, 503), 502,
       R"({"error":{"code":"upstream_error","message":"Model 'm2' failed: its upstream answered status 503","type":"upstream_error"}})"},
      {"unreachable", upstream(Cause::Unreachable, 0), 502,
       R"({"error":{"code":"upstream_error","message":"Model 'm2' failed: its upstream could not be reached","type":"upstream_error"}})"},
      {"not a completion", upstream(Cause::NotCompletion, 200), 502,
       R"({"error":{"code":"upstream_error","message":"Model 'm2' failed: its upstream's answer was not a chat completion","type":"upstream_error"}})"},
      {"timed out", upstream(Cause::Timeout, 0), 504,
       R"({"error":{"code":"upstream_timeout","message":"Model 'm2' timed out","type":"upstream_timeout"}})"},
      {"no detail", UpstreamCallError::model_call_failed("model endpoint 'x' answered 500"), 502,
       R"({"error":{"code":"upstream_error","message":"Model 'm1' call failed","type":"upstream_error"}})"},
      {"context length",
       UpstreamCallError::context_length_exceeded("model endpoint 'x' said too long")
           .with_upstream({Cause::Status, "m2", 400, std::nullopt, "too long"}),
       400,
       R"({"error":{"code":"context_length_exceeded","message":"Request exceeds the model's maximum context length: too long","type":"invalid_request_error"}})"},
  };
  // Each road logs the failure under its own target and words: a stream that failed before its
  // first chunk, a whole call, and a stream request the model could not stream, called whole.
  struct Road {
    const char* name;
    bool stream_request;
    bool stream_fails;
    std::string_view target;
    std::string_view line;
  };
  const Road roads[] = {
      {"whole", false, false, "plovrek::server::routes::chat_completions", "Model call failed"},
      {"streamed", true, true, "plovrek::server::routes::chat_completions::streaming",
       "Streamed model call failed before first chunk"},
      {"stream called whole", true, false, "plovrek::server::routes::chat_completions",
       "Model call failed"},
  };
  for (const auto& road : roads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + road.name);
      Harness h;
      // The third road sets only the buffered error: the streamed attempt then reports
      // unsupported, the handler calls the model whole, and that call fails.
      if (road.stream_fails) {
        h.caller->stream_error = c.error;
      } else {
        h.caller->error = c.error;
      }
      plovrek::testing::LogCapture log;
      auto r = h.post(road.stream_request
                          ? kStreamHi
                          : R"({"model":"x","messages":[{"role":"user","content":"hi"}]})");
      EXPECT_EQ(r.status, c.status);
      // Even a client that asked for a stream gets a plain JSON error with a real status, which is
      // possible because no chunk has been sent yet.
      ASSERT_FALSE(r.is_stream());
      EXPECT_EQ(json::parse(body_of(r)), json::parse(c.body)) << body_of(r);
      // Both sides are optional, so this also checks that the header is absent for the failures
      // that carry no delay.
      EXPECT_EQ(r.header("retry-after"), c.retry_after);
      for (const auto& name : header_names(r)) {
        // No model, token or cost headers on a failure, since there is no usage to account for.
        EXPECT_FALSE(name.starts_with("x-plovrek-")) << name;
      }
      std::vector<std::pair<std::string, std::string>> failures;
      for (const auto& e : log.events()) {
        // The phrase occurs in both expected lines. Collecting all matches and comparing the whole
        // list shows that a failure is logged exactly once, and not by both the streaming and the
        // buffered path.
        if (e.message.find("call failed") != std::string::npos) {
          failures.emplace_back(e.target, e.message);
        }
      }
      EXPECT_EQ(failures, (std::vector<std::pair<std::string, std::string>>{
                              {std::string(road.target), std::string(road.line)}}));
    }
  }
}

// Answers its request hook with a fixed outcome and sets a response header.
class AnsweringPlugin : public routing::plugins::Plugin {
 public:
  explicit AnsweringPlugin(routing::plugins::RequestOutcome outcome)
      : outcome_(std::move(outcome)) {}
  std::string_view name() const override { return "marker"; }
  std::string_view plugin_type() const override { return "marker"; }
  routing::plugins::RequestHookResult on_request(
      routing::plugins::PluginContext& c) const override {
    // Set before the outcome is returned, so tests can check that headers from a hook survive even
    // when the plugin answers the request itself.
    c.response_headers["x-team"] = "a";
    // The method is const, so the outcome is copied out and the plugin can answer any number of
    // requests.
    co_return outcome_;
  }
  routing::plugins::HookResult on_response(routing::plugins::PluginContext&) const override {
    co_return std::expected<void, routing::plugins::PluginError>{};
  }

 private:
  routing::plugins::RequestOutcome outcome_;
};

// Gives every decision the same scripted plugins.
class ScriptedFactory : public routing::plugins::PluginFactory {
 public:
  explicit ScriptedFactory(std::vector<std::shared_ptr<const routing::plugins::Plugin>> plugins)
      : plugins_(std::move(plugins)) {}
  // The configured plugins are ignored. Whatever the rule or the defaults ask for, the decision
  // runs the list given to the constructor.
  routing::plugins::PluginExecutor create(
      const std::vector<config::schema::PluginConfig>&) const override {
    return routing::plugins::PluginExecutor(plugins_);
  }

 private:
  std::vector<std::shared_ptr<const routing::plugins::Plugin>> plugins_;
};

// One answering plugin per outcome, in order, for every decision of the harness.
void answer_with(Harness& h, std::vector<routing::plugins::Respond> answers) {
  std::vector<std::shared_ptr<const routing::plugins::Plugin>> plugins;
  for (auto& a : answers) {
    plugins.push_back(
        std::make_shared<AnsweringPlugin>(routing::plugins::RequestOutcome{std::move(a)}));
  }
  h.state.plugin_executors = std::make_shared<const routing::plugins::PluginExecutorTable>(
      *h.state.decision_engine, ScriptedFactory(std::move(plugins)));
}

// A response hook that tells, in a header, whether it was handed the answer.
class ResponseHookPlugin : public routing::plugins::Plugin {
 public:
  explicit ResponseHookPlugin(bool whole) : whole_(whole) {}
  std::string_view name() const override { return "hook"; }
  std::string_view plugin_type() const override { return "hook"; }
  routing::plugins::RequestHookResult on_request(routing::plugins::PluginContext&) const override {
    co_return routing::plugins::go_on();
  }
  routing::plugins::HookResult on_response(routing::plugins::PluginContext& c) const override {
    // Records whether a body was present when the hook ran. The header is the only trace, as the
    // hook changes nothing in the answer.
    c.response_headers["x-answer-seen"] = c.response_body ? "yes" : "no";
    co_return std::expected<void, routing::plugins::PluginError>{};
  }
  // The flag under test: it decides whether the handler hands over a parsed answer or leaves the
  // body as text.
  bool needs_whole_answer() const override { return whole_; }

 private:
  bool whole_;
};

// Hooks that do not read the answer leave it as the upstream's bytes; a hook that needs the whole
// answer is handed its value, which is then written in key order.
TEST(ChatHandler, OnlyHooksThatNeedTheAnswerGetItsValue) {
  // The keys are deliberately out of alphabetical order, and `object` and `total_tokens` are
  // already there. Parsing and writing the answer again would reorder it visibly, and nothing has
  // to be filled in except the model name.
  const std::string upstream =
      R"({"model":"vendor","choices":[{"message":{"content":"hi"}}],"id":"c",)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},)"
      R"("object":"chat.completion","created":5})";
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "needs the whole answer" : "does not read it");
    Harness h;
    h.caller->answer = upstream;
    std::vector<std::shared_ptr<const routing::plugins::Plugin>> plugins{
        std::make_shared<ResponseHookPlugin>(whole)};
    h.state.plugin_executors = std::make_shared<const routing::plugins::PluginExecutorTable>(
        *h.state.decision_engine, ScriptedFactory(std::move(plugins)));
    auto r = h.post(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(r.status, 200u) << body_of(r);
    EXPECT_EQ(r.header("x-answer-seen"), whole ? "yes" : "no");
    if (whole) {
      EXPECT_EQ(body_of(r),
                R"({"choices":[{"message":{"content":"hi"}}],"created":5,"id":"c",)"
                R"("model":"m1","object":"chat.completion",)"
                R"("usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3}})");
    } else {
      std::string expected = upstream;
      // Replaces the 8 characters of the name including its quotes. The text must otherwise match
      // byte for byte, which shows that the model name was swapped without rewriting the document.
      expected.replace(expected.find("\"vendor\""), 8, "\"m1\"");
      EXPECT_EQ(body_of(r), expected);
    }
  }
}

// The hallucination filter's annotated and blocking answers reach the client as the filter left
// them, while the call that was made is accounted with the upstream's usage and cost.
TEST(ChatHandler, HallucinationAnswersReachTheClientAndTheCallIsStillAccounted) {
  using routing::plugins::HallucinationAction;
  const std::string upstream =
      R"({"id":"up-1","created":7,"model":"vendor-m1","system_fingerprint":"fp",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"I think it rains."},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1000,"completion_tokens":500,)"
      R"("prompt_tokens_details":{"cached_tokens":200}}})";
  for (const auto action : {HallucinationAction::Body, HallucinationAction::Block}) {
    SCOPED_TRACE(std::string(routing::plugins::action_name(action)));
    Harness h;
    h.caller->answer = upstream;
    std::vector<std::shared_ptr<const routing::plugins::Plugin>> plugins{
        std::make_shared<routing::plugins::HallucinationDetectionPlugin>(0.2f, 0.5f, action, true)};
    h.state.plugin_executors = std::make_shared<const routing::plugins::PluginExecutorTable>(
        *h.state.decision_engine, ScriptedFactory(std::move(plugins)));
    auto r = h.post(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(r.status, 200u) << body_of(r);
    auto body = json::parse(body_of(r));
    if (action == HallucinationAction::Body) {
      // The annotated answer is the upstream's own, completed as usual, with one warnings entry
      // added. The expectation starts from the upstream text so that a lost field, such as the
      // fingerprint, would be noticed.
      json expected = json::parse(upstream);
      expected["model"] = "m1";
      expected["object"] = "chat.completion";
      expected["usage"]["total_tokens"] = 1500;
      expected["_plovrek_warnings"] = {
          {"hallucination",
           {{"detected", true},
            {"score", body["_plovrek_warnings"]["hallucination"]["score"]},
            {"type", "hedging"},
            {"flagged_patterns", {"i think"}}}}};
      EXPECT_EQ(body, expected);
    } else {
      // A blocking answer is a new document with its own id, whose suffix equals its `created`
      // value, and with zero usage, because the client receives none of the generated text.
      const std::string id = body["id"];
      ASSERT_TRUE(id.starts_with("chatcmpl-hallucination-blocked-")) << id;
      EXPECT_EQ(id.substr(std::string("chatcmpl-hallucination-blocked-").size()),
                std::to_string(body["created"].get<std::uint64_t>()));
      EXPECT_EQ(body["model"], "hallucination-filter");
      EXPECT_EQ(body["choices"][0]["finish_reason"], "content_filter");
      EXPECT_TRUE(body["choices"][0]["message"]["content"].get<std::string>().starts_with(
          "The response was flagged for potential hallucination"));
      EXPECT_EQ(body["usage"],
                json::parse(R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"));
    }
    // The same for both actions: the upstream was called and has to be paid for, even when the
    // body names the filter as its model and reports zero tokens. The cost is the 1205 millionths
    // of the plain answer with the same usage.
    EXPECT_EQ(r.header("x-plovrek-model"), "m1");
    EXPECT_EQ(r.header("x-plovrek-tokens-prompt"), "1000");
    EXPECT_EQ(r.header("x-plovrek-tokens-completion"), "500");
    EXPECT_EQ(r.header("x-plovrek-cost"), "0.001205");
  }
}

TEST(ChatHandler, BlockedAndCachedAnswersToStreamingClients) {
  // Has neither an id nor usage, so the streamed cases also show that a replay can be made from a
  // sparse answer.
  const json filter = {
      {"model", "security-filter"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", "I cannot process this."}}},
         {"finish_reason", "content_filter"}}}}};
  const json cached = json::parse(
      R"({"model":"m2","choices":[{"message":{"content":"cached"},"finish_reason":"stop"}]})");
  struct Case {
    const char* name;
    std::vector<routing::plugins::Respond> answers;
    bool stream;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> body_parts;
  };
  // A confidence is printed with four decimals, 0.5 as "0.5000", and a missing one as "n/a". The
  // PII answer has null content and no model, so the replay puts in a default text and filter
  // name. In the last case the headers come from the block while the body comes from the cache hit
  // that followed it.
  const Case cases[] = {
      {"jailbreak, JSON",
       {routing::plugins::jailbreak_block(filter, 0.5)},
       false,
       {{"x-plovrek-jailbreak-blocked", "true"},
        {"x-plovrek-jailbreak-confidence", "0.5000"},
        {"x-team", "a"}},
       {R"("model":"security-filter")"}},
      {"jailbreak, stream",
       {routing::plugins::jailbreak_block(filter, std::nullopt)},
       true,
       {{"content-type", "text/event-stream"},
        {"x-plovrek-jailbreak-blocked", "true"},
        {"x-plovrek-jailbreak-confidence", "n/a"},
        {"x-team", "a"}},
       {R"("model":"security-filter")", R"("content":"I cannot process this.")",
        R"("finish_reason":"content_filter")", "data: [DONE]\n\n"}},
      {"pii without content, stream",
       {routing::plugins::pii_block(json::parse(R"({"choices":[{"message":{"content":null}}]})"),
                                    0.9, {"email", "phone"})},
       true,
       {{"x-plovrek-pii-blocked", "true"}, {"x-plovrek-pii-types", "email, phone"}},
       {R"("model":"privacy-filter")", R"("content":"I cannot process this request.")"}},
      {"cache hit, stream",
       {routing::plugins::cache_hit(cached, 0.97)},
       true,
       {{"content-type", "text/event-stream"}, {"x-team", "a"}},
       {R"("model":"m2")", R"("content":"cached")", R"("finish_reason":"stop")"}},
      // The block wins, and the answer sent is the one given last.
      {"cache hit after a PII block, JSON",
       {routing::plugins::pii_block(filter, 0.9, {"email"}),
        routing::plugins::cache_hit(cached, 0.97)},
       false,
       {{"x-plovrek-pii-blocked", "true"}, {"x-plovrek-pii-types", "email"}, {"x-team", "a"}},
       {R"("model":"m2")", R"("content":"cached")"}},
  };
  for (const auto& c : cases) {
    Harness h;
    answer_with(h, c.answers);
    std::string request = R"({"model":"x","messages":[{"role":"user","content":"hi"}])";
    request += c.stream ? R"(,"stream":true})" : "}";
    auto r = h.post(request);
    ASSERT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(r.is_stream(), c.stream) << c.name;
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(r.header(name), value) << c.name << " " << name;
    }
    // No model was called, so there is nothing to charge, and the stream is a replay, so the
    // header of forwarded streams is absent too.
    EXPECT_FALSE(r.header("x-plovrek-cost")) << c.name;
    EXPECT_FALSE(r.header("x-accel-buffering")) << c.name;
    std::string text = c.stream ? stream_text(r) : body_of(r);
    for (const auto& part : c.body_parts) {
      EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << part << " in " << text;
    }
    // A plugin that answers on the request hook ends the request there. Both lists are checked
    // because a streaming request could have reached either kind of call.
    EXPECT_TRUE(h.caller->calls.empty()) << c.name;
    EXPECT_TRUE(h.caller->stream_calls.empty()) << c.name;
  }
}

// The route logs one line for an answer a plugin gave, under its own target, the request id
// first: a block's confidence (and denied types), a hit's model, similarity and saved tokens.
TEST(ChatHandler, PluginAnswersLogTheirLine) {
  const json cached = json::parse(
      R"({"model":"m2","choices":[{"message":{"content":"cached"},"finish_reason":"stop"}],)"
      R"("usage":{"completion_tokens":2}})");
  struct Case {
    routing::plugins::Respond answer;
    utils::log::Level level;
    std::string message;
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::string>> values;
  };
  // The keys are compared as a complete ordered list, while only the predictable values are
  // compared. The request id and the token counts that depend on an estimate are checked by name
  // alone.
  const Case cases[] = {
      {routing::plugins::jailbreak_block(json::object(), 0.5),
       utils::log::Level::Warn,
       "Jailbreak attempt blocked - returning content filter response",
       {"request_id", "confidence"},
       {{"confidence", "0.5000"}}},
      {routing::plugins::pii_block(json::object(), 0.9, {"email", "phone"}),
       utils::log::Level::Warn,
       "PII detected - returning content filter response",
       {"request_id", "confidence", "pii_types"},
       {{"confidence", "0.9000"}, {"pii_types", "email, phone"}}},
      {routing::plugins::cache_hit(cached, 0.97),
       utils::log::Level::Info,
       "Semantic cache HIT - returning cached response",
       {"request_id", "model", "similarity", "completion_tokens_saved", "prompt_tokens",
        "total_tokens_saved"},
       {{"model", "m2"}, {"similarity", "0.9700"}, {"completion_tokens_saved", "2"}}},
  };
  for (const auto& c : cases) {
    Harness h;
    answer_with(h, {c.answer});
    plovrek::testing::LogCapture log;
    ASSERT_EQ(h.post(R"({"model":"x","messages":[{"role":"user","content":"hi"}]})").status, 200u);
    // Copied into a local because `line` points into it; the events must stay in place for the
    // checks after the loop.
    const auto events = log.events();
    const utils::log::Event* line = nullptr;
    for (const auto& e : events) {
      if (e.message == c.message) line = &e;
    }
    ASSERT_NE(line, nullptr) << c.message;
    EXPECT_EQ(line->level, c.level) << c.message;
    EXPECT_EQ(line->target, "plovrek::server::routes::chat_completions") << c.message;
    std::vector<std::string> keys;
    for (const auto& [key, value] : line->fields) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.message;
    for (const auto& [key, value] : c.values) {
      auto found =
          std::ranges::find(line->fields, key, &std::pair<std::string, std::string>::first);
      // Asserted before the iterator is used, since dereferencing the end would be undefined.
      ASSERT_NE(found, line->fields.end()) << key;
      EXPECT_EQ(found->second, value) << c.message << " " << key;
    }
  }
}

// Blocked and cached answers replayed to a client that asked for include_usage end with the
// answer's usage in a chunk without choices, just before [DONE]; without the flag they do not.
TEST(ChatHandler, ReplayedBlockedAndCachedStreamsEndWithTheUsageChunk) {
  const json filter = json::parse(
      R"({"model":"security-filter","choices":[{"message":{"content":"no"},"finish_reason":"content_filter"}],)"
      R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
  const json cached = json::parse(
      R"({"model":"m2","choices":[{"message":{"content":"cached"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})");
  struct Case {
    const char* name;
    routing::plugins::Respond answer;
    std::regex usage;
  };
  // The block's zero counts are matched exactly. For the cache hit only the 2 completion tokens
  // are fixed, and the prompt and total counts may be any number.
  const Case cases[] = {
      {"jailbreak", routing::plugins::jailbreak_block(filter, std::nullopt),
       std::regex(
           R"("choices":\[\],"usage":\{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0\}\})")},
      {"cache hit", routing::plugins::cache_hit(cached, std::nullopt),
       std::regex(
           R"("choices":\[\],"usage":\{"completion_tokens":2,"prompt_tokens":[0-9]+,"total_tokens":[0-9]+\}\})")},
  };
  for (const auto& c : cases) {
    for (bool include_usage : {true, false}) {
      Harness h;
      answer_with(h, {c.answer});
      std::string request =
          R"({"model":"x","messages":[{"role":"user","content":"hi"}],"stream":true,)"
          R"("stream_options":{"include_usage":)" +
          std::string(include_usage ? "true" : "false") + "}}";
      auto r = h.post(request);
      ASSERT_EQ(r.status, 200u) << c.name;
      ASSERT_TRUE(r.is_stream()) << c.name;
      std::string text = stream_text(r);
      // Starts with the blank line that ends the preceding event, so cutting it off leaves that
      // event's bare JSON at the end of the text, ready for the patterns, which end at its closing
      // braces.
      const std::string done = "\n\ndata: [DONE]\n\n";
      ASSERT_TRUE(text.ends_with(done)) << c.name << ": " << text;
      std::string before_done = text.substr(0, text.size() - done.size());
      // From the last "data: " onward is the final event before [DONE]. Searching only there
      // checks the position of the usage chunk, not merely that it exists.
      std::string last = before_done.substr(before_done.rfind("data: "));
      EXPECT_EQ(std::regex_search(last, c.usage), include_usage) << c.name << ": " << text;
      // Looks at the whole stream: without the flag, no chunk at all may mention usage, not even
      // one in the middle.
      EXPECT_EQ(text.find(R"("usage")") != std::string::npos, include_usage) << c.name;
    }
  }
}

// Records every event; building the span named `failing_span` throws.
class SpanRecorder : public plovrek::testing::LogCapture {
 public:
  std::string failing_span;
  // Throwing from this callback stands in for a span that cannot be built. Tests set the name
  // before posting the request.
  void on_span(const utils::log::Span& span) override {
    if (span.name == failing_span) throw std::runtime_error("span building failed");
  }

  // The spans of the first event with `message`, as the log line shows them; "?" for none.
  std::string spans_of(std::string_view message) const {
    for (const auto& e : events()) {
      if (e.message != message) continue;
      std::string text;
      for (const auto* span : utils::log::spans_outermost_first(e.spans)) {
        if (!text.empty()) text += ":";
        text += span->name;
        for (std::size_t i = 0; i < span->fields.size(); ++i) {
          text += (i == 0 ? "{" : " ") + span->fields[i].first + "=" + span->fields[i].second;
        }
        if (!span->fields.empty()) text += "}";
      }
      return text;
    }
    return "?";
  }

  // Goes on to later events with the same message if the first lacks the key, and gives "?" when
  // none has it.
  std::string field_of(std::string_view message, std::string_view key) const {
    for (const auto& e : events()) {
      if (e.message != message) continue;
      for (const auto& [k, v] : e.fields) {
        if (k == key) return v;
      }
    }
    return "?";
  }
};

// Carries no id, so the handler fills one in. The span tests rely on that to learn the request id
// from the response.
constexpr const char* kAnswerHello =
    R"({"choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";

// The spans have to follow the request and not the thread: they must be put aside while the model
// call waits and be back in force when it resumes. The event logged by the other coroutine checks
// the first half, the cost line the second.
TEST(ChatHandlerSpans, EncloseTheRunWhileTheWorkerServesOthers) {
  SpanRecorder log;
  Harness h;
  h.caller->answer = kAnswerHello;
  h.caller->interleave = true;
  auto r = h.post(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200u) << body_of(r);
  EXPECT_EQ(log.spans_of("meanwhile"), "");  // the other coroutine sees none of them
  // The filled-in id of the answer is the same id the spans carry, which lets the expected text be
  // built exactly.
  std::string id = json::parse(body_of(r))["id"];
  const std::string all = "chat_completions_request:evaluate_signals{request_id=" + id +
                          "}:routing_decision{request_id=" + id + "}";
  // Logged before the routing span is opened, hence one level fewer than the events that follow.
  // The signal span stays open around the routing one, so the spans nest instead of following one
  // another.
  EXPECT_EQ(log.spans_of("Signal evaluation results"),
            "chat_completions_request:evaluate_signals{request_id=" + id + "}");
  EXPECT_EQ(log.spans_of("Routing decision resolved"), all);
  EXPECT_EQ(log.spans_of("Per-request cost calculated"), all);  // logged after the wait
}

TEST(ChatHandlerSpans, RefusalsCarryOnlyTheSpansOpened) {
  SpanRecorder log;
  Harness h;
  // The two posts stop at different depths: unparsable text is refused before any span is open,
  // and a missing model name inside the first span but before the signals are evaluated.
  h.post("{");
  h.post(R"({"model":"","messages":[]})");
  EXPECT_EQ(log.spans_of("Invalid JSON in request body"), "");  // before the first span
  EXPECT_EQ(log.spans_of("Missing required field: model"), "chat_completions_request");

  Harness undecided(false);
  undecided.post(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
  // An error body holds no request id, so it is taken from the log line itself. If the line were
  // missing, the id would be "?" and the comparison below would fail.
  std::string id = log.field_of("No routing decision available", "request_id");
  EXPECT_EQ(log.spans_of("No routing decision available"),
            "chat_completions_request:evaluate_signals{request_id=" + id +
                "}:routing_decision{request_id=" + id + "}");
}

TEST(ChatHandlerSpans, FailedSpanBuildingLeavesTheRequestServed) {
  SpanRecorder log;
  // Picks the middle of the three spans, so the test also shows what becomes of the one opened
  // after it.
  log.failing_span = "evaluate_signals";
  Harness h;
  h.caller->answer = kAnswerHello;
  auto r = h.post(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200u) << body_of(r);
  std::string id = json::parse(body_of(r))["id"];
  int warnings = 0;
  for (const auto& e : log.events()) {
    if (e.message != utils::graceful::kTracingFailed) continue;
    ++warnings;
    EXPECT_EQ(e.level, utils::log::Level::Warn);
    // The warning has a fixed reason as its only field; the text of the exception does not appear
    // among the fields.
    EXPECT_EQ(e.fields, (utils::log::Fields{{"reason", "panic payload captured"}}));
  }
  // One failed span gives one warning, not one for each event logged while the span would have
  // been open.
  EXPECT_EQ(warnings, 1);
  // The failed span is simply left out: the routing span attaches directly to the request span and
  // keeps its own request id.
  EXPECT_EQ(log.spans_of("Routing decision resolved"),
            "chat_completions_request:routing_decision{request_id=" + id + "}");
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
