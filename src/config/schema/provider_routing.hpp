#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"

namespace plovrek::config::schema {

// Provider preferences a model aggregator receives with each call of a model, as the request's
// `provider` object. Every field is optional; unknown keys are refused.
struct ProviderRoutingConfig {
  std::optional<std::vector<std::string>> order;  // names trimmed while decoding
  std::optional<std::vector<std::string>> only;
  std::optional<std::vector<std::string>> ignore;
  std::optional<bool> allow_fallbacks;
  std::optional<bool> require_parameters;
  std::optional<std::vector<std::string>> quantizations;
  std::optional<std::string> sort;
  std::optional<decode::YamlValue> max_price;  // kept as written; validation checks its form

  bool all_unset() const;

  // The `provider` object: set fields only, members sorted by name, `max_price` in its JSON
  // form (integers stay integers). Fails when `max_price` has no JSON form.
  std::expected<nlohmann::json, std::string> serialize() const;
};

inline constexpr std::array<std::string_view, 8> kProviderRoutingKeys = {
    "order",         "only", "ignore",   "allow_fallbacks", "require_parameters",
    "quantizations", "sort", "max_price"};

// A sequence of strings, each trimmed of Unicode white space; none is dropped.
decode::Decoded<std::vector<std::string>> deserialize_trimmed_names(const decode::YamlValue& node,
                                                                    const decode::Context& context);

decode::Decoded<ProviderRoutingConfig> decode_provider_routing_config(
    const decode::YamlValue& node, const decode::Context& context);

std::string debug_string(const ProviderRoutingConfig& config);

}  // namespace plovrek::config::schema
