#include "server/routes/chat_completions/routed_request.hpp"

#include <gtest/gtest.h>

#include "routing/plugins/factory.hpp"
#include "utils/yaml.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

using nlohmann::json;

ChatCompletionRequest request(std::string model) {
  return *ChatCompletionRequest::from_value(
      json{{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
}

TEST(RoutedRequest, TakesValidMutationsAndResetsBrokenOnes) {
  auto incoming = request("auto");
  json mutated = *incoming.to_value();
  mutated["model"] = "m2";
  EXPECT_EQ(build_routed_request_from_context(incoming, mutated, "r").model, "m2");

  for (json broken : {json::array(), json{{"model", "x"}}}) {
    auto routed = build_routed_request_from_context(incoming, broken, "r");
    EXPECT_EQ(routed.model, "auto");
    EXPECT_EQ(broken, *incoming.to_value());
  }
}

TEST(RoutedRequest, StreamingSupportByStrategyAndPlugins) {
  routing::DecisionResult d;
  d.action.strategy = config::schema::RoutingStrategy::Fallback;
  const routing::plugins::PluginServices services;
  auto built = [&](const std::vector<config::schema::PluginConfig>& configs) {
    return routing::plugins::create_plugin_executor(configs, services);
  };
  config::schema::PluginConfig jailbreak{config::schema::PluginType::Jailbreak,
                                         *utils::yaml::parse("{enabled: true}")};
  std::vector<config::schema::PluginConfig> plugins = {jailbreak};
  EXPECT_TRUE(decision_supports_streaming(d, built(plugins)));
  config::schema::PluginConfig cache{config::schema::PluginType::SemanticCache,
                                     *utils::yaml::parse("{enabled: true}")};
  plugins.push_back(cache);
  EXPECT_FALSE(decision_supports_streaming(d, built(plugins)));
  plugins.back().configuration = *utils::yaml::parse("{enabled: false}");
  EXPECT_TRUE(decision_supports_streaming(d, built(plugins)));
  d.action.strategy = config::schema::RoutingStrategy::Parallel;
  EXPECT_FALSE(decision_supports_streaming(d, built(plugins)));
}

TEST(RoutedRequest, RewritesStreamingBodies) {
  const auto rewritten = [](const char* text) {
    json body = json::parse(text);
    make_payload_non_streaming(body);
    return body;
  };
  EXPECT_EQ(rewritten(R"({"stream":true,"stream_options":{"include_usage":true},"model":"m"})"),
            json::parse(R"({"model":"m","stream":false})"));
  EXPECT_EQ(rewritten(R"({"model":"m"})"), json::parse(R"({"model":"m","stream":false})"));
  EXPECT_EQ(rewritten("[1]"), json::parse("[1]"));
}

TEST(ResponseFields, ContentToolCallsAndFinishReason) {
  struct Case {
    const char* answer;
    std::optional<std::string> content;
    std::size_t tool_calls;
    chat::FinishReason reason;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"hi"},"finish_reason":"length"}]})", "hi", 0,
       chat::FinishReason::Length},
      {R"({"choices":[{"message":{"content":null},"text":"t"}]})", std::nullopt, 0,
       chat::FinishReason::Stop},
      {R"({"choices":[{"text":"t","finish_reason":"weird"}]})", "t", 0, chat::FinishReason::Stop},
      {R"({"content":"top"})", "top", 0, chat::FinishReason::Stop},
      {R"({"choices":[{"message":{"content":[{"type":"x"}]}}]})",
       R"({"choices":[{"message":{"content":[{"type":"x"}]}}]})", 0, chat::FinishReason::Stop},
      {R"({"choices":[{"message":{"content":"","tool_calls":[
          {"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},
          {"id":"b","type":"function","function":{"name":"g","arguments":"{}"}}]},
          "finish_reason":"stop"}]})",
       "", 2, chat::FinishReason::ToolCalls},
      {R"({"choices":[{"message":{"content":"","tool_calls":[
          {"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},
          {"type":"function","function":{"name":"g","arguments":"{}"}}]},
          "finish_reason":"stop"}]})",
       "", 0, chat::FinishReason::Stop},
      {R"({"choices":[{"message":{"content":"","tool_calls":
          {"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}}}]})",
       "", 1, chat::FinishReason::ToolCalls},
  };
  for (const auto& c : cases) {
    auto f = extract_response_fields_from_model_response(json::parse(c.answer));
    EXPECT_EQ(f.content, c.content) << c.answer;
    EXPECT_EQ(f.tool_calls ? f.tool_calls->size() : 0, c.tool_calls) << c.answer;
    EXPECT_EQ(f.finish_reason, c.reason) << c.answer;
  }
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
