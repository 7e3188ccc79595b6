#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "routing/plugins/plugin.hpp"
#include "routing/plugins/semantic_cache_store.hpp"

namespace plovrek::utils::async {
class Semaphore;
}
namespace plovrek::signals::embedding {
class ModelState;
}

namespace plovrek::routing::plugins {

// The question a request asks and the hash of the conversation before it.
struct SemanticCacheKey {
  std::string text;
  std::uint64_t context_hash = 0;
};

// The last user message with text, and SipHash-1-3 (zero keys) over each earlier message as
// compact JSON with sorted keys, each followed by 0xFF. None without such a message.
std::optional<SemanticCacheKey> extract_cache_key(const nlohmann::json& request_body);

// The rank of a cache hit's answer: any block wins over it.
inline constexpr int kCacheHitRank = 2;

// A cache hit's answer: the stored `answer`, with its similarity.
Respond cache_hit(nlohmann::json answer, std::optional<double> similarity);

// Answers a question close in meaning to an earlier one, asked after the same conversation and
// routed to the same primary model, with the earlier answer; stores every new answer. Never
// fails a request.
class SemanticCachePlugin : public Plugin {
 public:
  SemanticCachePlugin(std::shared_ptr<SemanticCacheStore> store,
                      std::shared_ptr<signals::embedding::ModelState> model_state,
                      std::shared_ptr<utils::async::Semaphore> inference_semaphore,
                      float similarity_threshold, std::uint64_t ttl_seconds, bool enabled)
      : store_(std::move(store)),
        model_state_(std::move(model_state)),
        inference_semaphore_(std::move(inference_semaphore)),
        similarity_threshold_(similarity_threshold),
        ttl_seconds_(ttl_seconds),
        enabled_(enabled) {}

  std::string_view name() const override { return "semantic-cache"; }
  std::string_view plugin_type() const override { return "semantic-cache"; }
  RequestHookResult on_request(PluginContext& context) const override;
  HookResult on_response(PluginContext& context) const override;
  bool needs_whole_answer() const override { return true; }

  boost::asio::awaitable<std::expected<std::vector<float>, PluginError>> embed_text(
      std::string text) const;

  float similarity_threshold() const { return similarity_threshold_; }
  std::uint64_t ttl_seconds() const { return ttl_seconds_; }

 private:
  std::shared_ptr<SemanticCacheStore> store_;
  std::shared_ptr<signals::embedding::ModelState> model_state_;
  std::shared_ptr<utils::async::Semaphore> inference_semaphore_;
  float similarity_threshold_;
  std::uint64_t ttl_seconds_;
  bool enabled_;
};

}  // namespace plovrek::routing::plugins
