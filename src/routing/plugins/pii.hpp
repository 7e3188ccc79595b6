#pragma once

#include <memory>
#include <string>
#include <vector>

#include "routing/plugins/embedding_scorer.hpp"
#include "routing/plugins/plugin.hpp"

namespace plovrek::routing::plugins {

// The rank of a personal-data block's answer: below a jailbreak block, above a cache hit.
inline constexpr int kPiiBlockRank = 1;

// A personal-data block's answer: `refusal` under "privacy-filter", with the confidence and the
// denied types.
Respond pii_block(nlohmann::json refusal, std::optional<double> confidence,
                  const std::vector<std::string>& denied_types);

// Blocks requests whose last user message holds personal data of a type not allowed.
class PiiDetectionPlugin : public Plugin {
 public:
  PiiDetectionPlugin(bool enabled, std::vector<std::string> pii_types_allowed, float threshold,
                     std::shared_ptr<const EmbeddingScorer> scorer = nullptr)
      : enabled_(enabled),
        pii_types_allowed_(std::move(pii_types_allowed)),
        threshold_(threshold),
        scorer_(std::move(scorer)) {}

  std::string_view name() const override { return "pii-detection"; }
  std::string_view plugin_type() const override { return "pii"; }
  RequestHookResult on_request(PluginContext& context) const override;
  HookResult on_response(PluginContext&) const override {
    co_return std::expected<void, PluginError>{};
  }

  float threshold() const { return threshold_; }
  const std::vector<std::string>& pii_types_allowed() const { return pii_types_allowed_; }

 private:
  bool enabled_;
  std::vector<std::string> pii_types_allowed_;
  float threshold_;
  std::shared_ptr<const EmbeddingScorer> scorer_;
};

}  // namespace plovrek::routing::plugins
