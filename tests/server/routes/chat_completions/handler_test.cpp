#include "server/routes/chat_completions/handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "routing/strategies/router.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using routing::strategies::StrategyExecutionError;

// Answers every call with a scripted body, or fails, and remembers the bodies it was sent.
class ScriptedCaller : public routing::strategies::ModelCaller {
 public:
  std::vector<std::pair<std::string, std::string>> calls;
  std::optional<std::string> answer;
  asio::awaitable<std::expected<std::string, StrategyExecutionError>> call_model(
      std::string model, std::string body) override {
    calls.emplace_back(model, body);
    std::expected<std::string, StrategyExecutionError> result =
        std::unexpected(StrategyExecutionError::model_call_failed("upstream down"));
    if (answer) result = *answer;
    co_return result;
  }
  asio::awaitable<std::expected<models::sse::SseEventStream, StrategyExecutionError>>
  call_model_stream(std::string, std::string) override {
    std::expected<models::sse::SseEventStream, StrategyExecutionError> result =
        std::unexpected(StrategyExecutionError::streaming_unsupported("no"));
    co_return result;
  }
};

struct Harness {
  std::shared_ptr<ScriptedCaller> caller = std::make_shared<ScriptedCaller>();
  AppState state;

  explicit Harness(bool default_model = true) {
    config::schema::ConfigDefaults defaults;
    if (default_model) defaults.default_model = "m1";
    state.defaults = defaults;
    state.decision_engine =
        std::make_shared<routing::DecisionEngine>(std::vector<config::schema::RoutingRule>{});
    state.strategy_router = std::make_shared<routing::strategies::StrategyRouter>(
        routing::strategies::StrategyRouter::from_defaults(defaults));
    state.model_caller = caller;
    state.model_names = std::make_shared<ModelNameSet>(ModelNameSet{"m1", "m2"});
    state.model_pricing = std::make_shared<ModelPricingTable>(
        ModelPricingTable{{"m1", {0.25, 0.025, 2.00, 0.0, "USD"}}});
    state.context_windows = std::make_shared<ContextWindowTable>();
    state.usage_store = usage::UsageStore::with_policy(
        config::schema::QuotaPeriod::Monthly, config::schema::AnonymousQuotaPolicy::Exempt);
  }

  http::Response post(std::string body) {
    http::Request request;
    request.method = "POST";
    request.path = "/v1/chat/completions";
    request.body = std::move(body);
    asio::io_context io;
    auto future = asio::co_spawn(
        io, handle_chat_completions(state, std::move(request), http::RequestContext{}),
        asio::use_future);
    io.run();
    return future.get();
  }
};

const std::string& body_of(const http::Response& r) { return std::get<std::string>(r.body); }

TEST(ChatHandler, IntakeRefusals) {
  Harness h;
  struct Case {
    const char* body;
    unsigned status;
    const char* message_prefix;
  } cases[] = {
      {R"({"model":"","messages":[]})", 400, "Missing required field: model"},
      {R"({"model":"x","messages":[]})", 400, "Missing required field: messages"},
      {R"({"messages":[]})", 400, "Invalid request: missing field `model`"},
      {"", 400, "Invalid JSON: "},
      {"[1]", 400, "Invalid request: "},
  };
  for (const auto& c : cases) {
    auto r = h.post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    auto error = json::parse(body_of(r))["error"];
    EXPECT_TRUE(error["message"].get<std::string>().starts_with(c.message_prefix)) << body_of(r);
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_FALSE(error.contains("code"));
  }
  EXPECT_TRUE(h.caller->calls.empty());
}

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
  h.caller->answer =
      R"({"id":"up","created":1,"extra":true,"choices":[{"message":{"content":"hello"},
    "finish_reason":"stop"}],"usage":{"prompt_tokens":1000,"completion_tokens":500,
    "prompt_tokens_details":{"cached_tokens":200}}})";
  auto r = h.post(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200u) << body_of(r);
  ASSERT_EQ(h.caller->calls.size(), 1u);
  EXPECT_EQ(h.caller->calls[0].first, "m1");
  EXPECT_EQ(json::parse(h.caller->calls[0].second)["model"], "m1");
  EXPECT_EQ(r.header("x-plovrek-cost"), "0.001205");
  EXPECT_EQ(r.header("x-plovrek-model"), "m1");
  EXPECT_EQ(r.header("x-plovrek-tokens-prompt"), "1000");
  EXPECT_EQ(r.header("x-plovrek-tokens-completion"), "500");
  auto body = json::parse(body_of(r));
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_TRUE(body["id"].get<std::string>().starts_with("chatcmpl-"));
  EXPECT_NE(body["id"], "up");
  EXPECT_FALSE(body.contains("extra"));
  EXPECT_EQ(body["choices"][0]["message"]["content"], "hello");
}

TEST(ChatHandler, PlainTextAnswerAndModelFailure) {
  Harness h;
  h.caller->answer = "just text";
  h.state.defaults.include_cost_headers = false;
  auto r = h.post(R"({"model":"auto","messages":[{"role":"user","content":"hi there"}]})");
  ASSERT_EQ(r.status, 200u);
  auto body = json::parse(body_of(r));
  EXPECT_EQ(body["choices"][0]["message"]["content"], "just text");
  EXPECT_EQ(body["usage"]["completion_tokens"], 3);  // ceil(9 / 4)
  EXPECT_FALSE(r.header("x-plovrek-cost"));

  h.caller->answer.reset();
  auto failed = h.post(R"({"model":"auto","messages":[{"role":"user","content":"again"}]})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(json::parse(body_of(failed))["error"]["message"].get<std::string>().starts_with(
      "Model call failed: "));
}

TEST(ChatHandler, StopAtLimitRefusesWithoutCallingUpstream) {
  Harness h;
  h.state.defaults.context_overflow = config::schema::ContextOverflowStrategy::StopAtLimit;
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

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
