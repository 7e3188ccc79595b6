#pragma once

#include <memory>

#include "routing/plugins/embedding_scorer.hpp"
#include "routing/plugins/plugin.hpp"

namespace plovrek::routing::plugins {

// The rank of a jailbreak block's answer: it wins over every other.
inline constexpr int kJailbreakBlockRank = 0;

// A jailbreak block's answer: `refusal` under "security-filter", with the confidence.
Respond jailbreak_block(nlohmann::json refusal, std::optional<double> confidence);

// Blocks requests whose last user message tries to make the model drop its instructions.
class JailbreakDetectionPlugin : public Plugin {
 public:
  JailbreakDetectionPlugin(bool enabled, float threshold,
                           std::shared_ptr<const EmbeddingScorer> scorer = nullptr)
      : enabled_(enabled), threshold_(threshold), scorer_(std::move(scorer)) {}

  std::string_view name() const override { return "jailbreak-detection"; }
  std::string_view plugin_type() const override { return "jailbreak"; }
  RequestHookResult on_request(PluginContext& context) const override;
  HookResult on_response(PluginContext&) const override {
    co_return std::expected<void, PluginError>{};
  }

  float threshold() const { return threshold_; }

 private:
  bool enabled_;
  float threshold_;
  std::shared_ptr<const EmbeddingScorer> scorer_;
};

}  // namespace plovrek::routing::plugins
