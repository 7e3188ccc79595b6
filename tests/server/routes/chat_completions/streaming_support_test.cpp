/*
 * Checks when a decision may be answered as a stream and how a body is rewritten to ask for no
 * stream. The first test changes one thing at a time, the plugin list, a plugin's enabled flag and
 * then the strategy, and builds a new executor for each check. The second compares whole JSON
 * bodies, so a leftover key fails it as well as a missing one.
 */
#include "server/routes/chat_completions/streaming_support.hpp"

#include <gtest/gtest.h>

#include "routing/plugins/factory.hpp"
#include "utils/yaml.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

using nlohmann::json;

TEST(StreamingSupport, ByStrategyAndPlugins) {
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
  // A disabled cache no longer stands in the way, although its entry is still in the list.
  plugins.back().configuration = *utils::yaml::parse("{enabled: false}");
  EXPECT_TRUE(decision_supports_streaming(d, built(plugins)));
  // The same plugins passed under Fallback a moment ago, so the refusal comes from the strategy
  // alone.
  d.action.strategy = config::schema::RoutingStrategy::Parallel;
  EXPECT_FALSE(decision_supports_streaming(d, built(plugins)));
}

TEST(StreamingSupport, RewritesStreamingBodies) {
  const auto rewritten = [](const char* text) {
    json body = json::parse(text);
    make_payload_non_streaming(body);
    return body;
  };
  EXPECT_EQ(rewritten(R"({"stream":true,"stream_options":{"include_usage":true},"model":"m"})"),
            json::parse(R"({"model":"m","stream":false})"));
  EXPECT_EQ(rewritten(R"({"model":"m"})"), json::parse(R"({"model":"m","stream":false})"));
  // A body that is no object has nowhere to put the key and is left as it is.
  EXPECT_EQ(rewritten("[1]"), json::parse("[1]"));
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
