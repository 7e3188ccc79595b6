#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.hpp"

namespace plovrek::config::schema {

// What is done with a request that fits no candidate's context window.
enum class ContextOverflowStrategy { RollingWindow, TruncateMiddle, StopAtLimit };

inline constexpr std::array<std::string_view, 3> kContextOverflowSpellings = {
    "rolling_window", "truncate_middle", "stop_at_limit"};

std::string_view spelling(ContextOverflowStrategy strategy);
// The name log events show: "RollingWindow", "TruncateMiddle", "StopAtLimit".
std::string_view log_name(ContextOverflowStrategy strategy);

// The `defaults` section. Every key but `context_headroom_ratio` stays absent when not written;
// the accessors below give the value an absent key stands for, so that every reader applies the
// same default.
struct ConfigDefaults {
  std::optional<std::string> default_model;
  std::optional<std::string> preference_model;
  std::optional<std::uint64_t> request_timeout_ms;
  std::optional<std::uint64_t> model_cache_ttl_seconds;
  std::optional<std::uint64_t> embedding_cache_capacity;
  std::optional<bool> prefer_max_completion_tokens;
  std::optional<bool> preference_confidence;
  std::optional<bool> preference_structured_outputs;
  std::optional<std::uint64_t> preference_classification_budget_ms;
  std::optional<bool> cost_aware_routing;
  std::optional<float> cost_quality_tradeoff;
  std::optional<bool> include_cost_headers;
  std::optional<ContextOverflowStrategy> context_overflow;
  double context_headroom_ratio = 0.1;
  std::optional<std::vector<std::string>> default_fallback_models;
  std::optional<std::string> cost_baseline_model;
  std::optional<std::uint64_t> model_cache_max_capacity;
  std::optional<std::uint64_t> semantic_cache_max_entries;
  std::optional<std::size_t> max_inference_concurrency;
  std::optional<bool> stream_passthrough;
};

inline constexpr std::uint64_t kDefaultRequestTimeoutMs = 30000;
inline constexpr std::uint64_t kDefaultModelCacheTtlSeconds = 3600;
inline constexpr std::uint64_t kDefaultEmbeddingCacheCapacity = 1000;
inline constexpr std::uint64_t kDefaultModelCacheMaxCapacity = 1000;
inline constexpr float kDefaultCostQualityTradeoff = 0.3f;
inline constexpr double kDefaultContextHeadroomRatio = 0.1;

std::uint64_t request_timeout_ms(const ConfigDefaults& defaults);
std::uint64_t model_cache_ttl_seconds(const ConfigDefaults& defaults);
std::uint64_t embedding_cache_capacity(const ConfigDefaults& defaults);
std::uint64_t model_cache_max_capacity(const ConfigDefaults& defaults);
bool prefer_max_completion_tokens(const ConfigDefaults& defaults);
bool preference_confidence(const ConfigDefaults& defaults);
bool preference_structured_outputs(const ConfigDefaults& defaults);
bool cost_aware_routing(const ConfigDefaults& defaults);
// The global cost weight of model selection (a rule's algorithm may set its own).
float cost_quality_tradeoff(const ConfigDefaults& defaults);
bool include_cost_headers(const ConfigDefaults& defaults);
bool stream_passthrough(const ConfigDefaults& defaults);
ContextOverflowStrategy context_overflow(const ConfigDefaults& defaults);

decode::Decoded<ConfigDefaults> decode_config_defaults(const decode::YamlValue& node,
                                                       const decode::Context& context);

}  // namespace plovrek::config::schema

template <>
struct fmt::formatter<plovrek::config::schema::ContextOverflowStrategy>
    : fmt::formatter<std::string_view> {
  auto format(plovrek::config::schema::ContextOverflowStrategy s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(plovrek::config::schema::log_name(s), ctx);
  }
};
