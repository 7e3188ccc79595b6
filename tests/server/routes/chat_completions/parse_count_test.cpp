// How often one request's JSON is parsed on the caller chain as the application builds it: cached,
// context-aware and HTTP callers in front of a loopback upstream.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <variant>

#include "cache/model_cache/response_cache.hpp"
#include "models/client/cached_model_caller.hpp"
#include "models/client/context_aware_model_caller.hpp"
#include "models/client/http_model_caller.hpp"
#include "routing/strategies/router.hpp"
#include "server/routes/chat_completions/handler.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/run_until_ready.hpp"
#include "utils/json/parse.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;

constexpr std::string_view kChat =
    R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kStreamedChat =
    R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"hi"}]})";

class ParseCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::schema::ConfigDefaults defaults;
    defaults.default_model = "m1";
    config::schema::Config config;
    config::schema::ModelDefinition model;
    model.name = "m1";
    config::schema::ModelEndpoint endpoint;
    endpoint.url = upstream_.url("/m1");
    model.endpoints.push_back(endpoint);
    config::schema::ModelDefinition other = model;
    other.name = "m2";
    config.models = {model, other};
    auto registry = models::ModelRegistry::from_config(config, std::nullopt);
    ASSERT_TRUE(registry.has_value()) << registry.error().to_string();

    auto windows = std::make_shared<const ContextWindowTable>(ContextWindowTable{{"m1", 100000}});
    auto http = std::make_shared<models::client::HttpModelCaller>(
        std::make_shared<const models::ModelRegistry>(std::move(*registry)), io_.get_executor());
    auto aware = std::make_shared<models::client::ContextAwareModelCaller>(http, windows, defaults);
    state_.model_caller = std::make_shared<models::client::CachedModelCaller>(
        aware, cache::model_cache::ModelResponseCache::with_ttl_and_capacity(1h, 100));
    state_.defaults = defaults;
    state_.context_windows = windows;
    state_.decision_engine =
        std::make_shared<routing::DecisionEngine>(std::vector<config::schema::RoutingRule>{});
    state_.strategy_router = std::make_shared<routing::strategies::StrategyRouter>(
        routing::strategies::StrategyRouter::from_defaults(defaults));
    state_.model_names = std::make_shared<ModelNameSet>(ModelNameSet{"m1", "m2"});
  }

  // The answer to one request, with its streamed body read to the end.
  std::string post(std::string_view body) {
    http::Request request;
    request.method = "POST";
    request.path = "/v1/chat/completions";
    request.body = std::string(body);
    auto future = asio::co_spawn(
        io_,
        [this, request = std::move(request)]() mutable -> asio::awaitable<std::string> {
          // Named: g++ 12 destroys some temporaries of a co_await expression twice.
          http::RequestContext context;
          auto handled = handle_chat_completions(state_, std::move(request), std::move(context));
          http::Response response = co_await std::move(handled);
          if (auto* text = std::get_if<std::string>(&response.body)) co_return *text;
          auto& stream = std::get<http::StreamBody>(response.body);
          std::string all;
          for (;;) {
            auto item = co_await stream.chunks.receive();
            if (!std::holds_alternative<std::string>(item)) break;
            all += std::get<std::string>(item);
          }
          co_return all;
        },
        asio::use_future);
    return plovrek::testing::run_until_ready(io_, std::move(future));
  }

  MockUpstream upstream_;
  asio::io_context io_;
  AppState state_;
};

// The body is read straight into the request, and the answer is scanned and passed on as its
// bytes: neither becomes a document.
TEST_F(ParseCountTest, ABufferedRequestParsesNoDocument) {
  upstream_.on("/m1",
               MockResponse::json(R"({"provider":"Groq","choices":[{"message":{"content":"hello"},)"
                                  R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,)"
                                  R"("completion_tokens":1}})"));
  const auto before = utils::json::documents_parsed();
  const std::string first = post(kChat);
  EXPECT_NE(first.find("hello"), std::string::npos) << first;
  EXPECT_EQ(utils::json::documents_parsed() - before, 0u);

  // From the response cache: nothing is parsed.
  const auto again = utils::json::documents_parsed();
  const std::string second = post(kChat);
  EXPECT_NE(second.find("hello"), std::string::npos) << second;
  EXPECT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(utils::json::documents_parsed() - again, 0u);
}

// Passed on as sent, but for the answering model's name: key order, white space and number texts
// stay, from the upstream and from the response cache alike. An answer with a repeated key is
// written from its value, as before.
TEST_F(ParseCountTest, ABufferedAnswerIsPassedOnAsTheUpstreamsBytes) {
  const std::string sent =
      "{\"usage\": {\"prompt_tokens\": 3, \"completion_tokens\": 1, \"total_tokens\": 4},"
      " \"model\": \"upstream-name\", \"choices\": [{\"message\": {\"content\": \"h\\u00e9\"},"
      " \"logprob\": -0.0, \"score\": 1e3}], \"created\": 17, \"id\": \"c1\","
      " \"object\": \"chat.completion\"}\n";
  upstream_.on("/m1", MockResponse::json(sent));
  std::string expected = sent.substr(0, sent.size() - 1);
  expected.replace(expected.find("\"upstream-name\""), 15, "\"m1\"");
  EXPECT_EQ(post(kChat), expected);
  EXPECT_EQ(post(kChat), expected);
  EXPECT_EQ(upstream_.requests().size(), 1u);

  // Another prompt, so that the cache does not answer it.
  upstream_.on("/m1", MockResponse::json(R"({"model":"x","choices":[{"a":1,"a":2}],"model":"y",)"
                                         R"("id":"c","object":"o","created":1,)"
                                         R"("usage":{"total_tokens":1}})"));
  EXPECT_EQ(post(R"({"model":"auto","messages":[{"role":"user","content":"again"}]})"),
            R"({"choices":[{"a":2}],"created":1,"id":"c","model":"m1","object":"o",)"
            R"("usage":{"total_tokens":1}})");
}

TEST_F(ParseCountTest, AStreamedRequestParsesEachUpstreamEventOnce) {
  upstream_.on("/m1", MockResponse::sse(
                          {{0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"he\"}}]}\n\n"},
                           {0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\n"},
                           {0ms,
                            "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,"
                            "\"completion_tokens\":2}}\n\n"},
                           {0ms, "data: [DONE]\n\n"}}));
  const auto before = utils::json::documents_parsed();
  const std::string streamed = post(kStreamedChat);
  EXPECT_NE(streamed.find("llo"), std::string::npos) << streamed;
  EXPECT_TRUE(streamed.ends_with("data: [DONE]\n\n")) << streamed;
  // The three data events; the request body is read without a document.
  EXPECT_EQ(utils::json::documents_parsed() - before, 3u);
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
