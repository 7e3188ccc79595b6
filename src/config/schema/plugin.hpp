#pragma once

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "config/decode.hpp"

namespace plovrek::config::schema {

// The plugins a rule can run around the model call; the ordinals select the plugin.
enum class PluginType {
  SemanticCache = 0,
  Jailbreak = 1,
  Pii = 2,
  SystemPrompt = 3,
  HeaderMutation = 4,
  Hallucination = 5,
  RouterReplay = 6,
};
// By ordinal. Validation (config/validator/plugin_passes.cpp) and the factory
// (routing/plugins/factory.cpp) each keep one row per type, in this order.
inline constexpr auto kPluginTypeSpellings =
    std::to_array<std::string_view>({"semantic-cache", "jailbreak", "pii", "system_prompt",
                                     "header_mutation", "hallucination", "router_replay"});
std::string_view spelling(PluginType type);

// One entry of a rule's `plugins`: the type and its settings as written (tags included; an
// explicit null counts as given).
struct PluginConfig {
  PluginType type = PluginType::SemanticCache;
  decode::YamlValue configuration;
};

// `enabled` as the plugin readers see it: a boolean value, else on (absent, not a boolean, or a
// configuration that is not a mapping).
bool plugin_enabled(const PluginConfig& plugin);

decode::Decoded<PluginConfig> decode_plugin_config(const decode::YamlValue& node,
                                                   const decode::Context& context);

}  // namespace plovrek::config::schema

template <>
struct fmt::formatter<plovrek::config::schema::PluginType> : fmt::formatter<std::string_view> {
  auto format(plovrek::config::schema::PluginType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(plovrek::config::schema::spelling(t), ctx);
  }
};
