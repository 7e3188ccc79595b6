/*
 * Holds the decoded form of a rule's action and declares the functions that fill it from YAML.
 * `RuleAction` is the root: it owns its model names, its model references and at most one
 * algorithm, whose settings type tells which kind was chosen. Optional members keep "not given"
 * apart from a given value such as false or 0.
 */
#pragma once

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/decode.hpp"

namespace plovrek::config::schema {

// How the upstream call of a decision runs.
enum class RoutingStrategy { Parallel, Fallback, Default };
// Indexed by the enumerator value, and used both to read a strategy and to write it, so the order
// must follow the enumeration.
inline constexpr std::array<std::string_view, 3> kRoutingStrategySpellings = {
    "parallel", "fallback", "default"};
std::string_view spelling(RoutingStrategy strategy);
// "Parallel", "Fallback", "Default".
std::string_view display_name(RoutingStrategy strategy);

// A candidate model of a rule's algorithm, with its reasoning settings.
struct ModelRefConfig {
  // The bare-string form fills these members by position, so `model` has to stay first.
  std::string model;
  std::optional<bool> use_reasoning;
  std::optional<std::string> reasoning_effort;

  friend bool operator==(const ModelRefConfig&, const ModelRefConfig&) = default;
};

struct HybridWeightsConfig {
  // The zeros are only starting values, since decoding requires both weights.
  float logprob_weight = 0;
  float margin_weight = 0;
};

struct ConfidenceConfig {
  // The one setting decoding insists on; the others may be missing or null.
  float threshold = 0;
  std::optional<std::string> confidence_method;
  std::optional<HybridWeightsConfig> hybrid_weights;
  std::optional<std::string> escalation_order;
  std::optional<float> cost_quality_tradeoff;
  std::optional<std::string> on_error;
};

struct RatingsConfig {
  std::optional<std::string> policy;
  std::optional<std::string> on_error;
  std::optional<float> cost_quality_tradeoff;
};

// The model-selection algorithm of a rule: `Confidence` or `Ratings` with its settings.
using RoutingAlgorithm = std::variant<ConfidenceConfig, RatingsConfig>;

struct RuleAction {
  // Declared because the constructor below would otherwise suppress it, and `RecordDecoder` starts
  // from an empty record.
  RuleAction() = default;
  RuleAction(RoutingStrategy strategy, std::string primary_model,
             std::vector<std::string> fallback_models, std::optional<RoutingAlgorithm> algorithm,
             std::vector<ModelRefConfig> model_refs)
      : strategy(strategy),
        primary_model(std::move(primary_model)),
        fallback_models(std::move(fallback_models)),
        algorithm(std::move(algorithm)),
        model_refs(std::move(model_refs)) {}

  // This initial value serves records built in code; a decoded action must name its strategy.
  RoutingStrategy strategy = RoutingStrategy::Default;
  std::string primary_model;
  // Missing and null both decode to an empty list, so the two cannot be told apart afterwards.
  std::vector<std::string> fallback_models;
  std::optional<RoutingAlgorithm> algorithm;
  std::vector<ModelRefConfig> model_refs;
};

decode::Decoded<ModelRefConfig> decode_model_ref(const decode::YamlValue& node,
                                                 const decode::Context& context);
decode::Decoded<RoutingAlgorithm> decode_routing_algorithm(const decode::YamlValue& node,
                                                           const decode::Context& context);
decode::Decoded<RuleAction> decode_rule_action(const decode::YamlValue& node,
                                               const decode::Context& context);

}  // namespace plovrek::config::schema

// Inherits the parsing of format options from the string formatter, so width and alignment work:
// `{:>10}` pads "Parallel" with two spaces on the left. The output is the display name, not the
// lower-case configuration spelling.
template <>
struct fmt::formatter<plovrek::config::schema::RoutingStrategy> : fmt::formatter<std::string_view> {
  auto format(plovrek::config::schema::RoutingStrategy s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(plovrek::config::schema::display_name(s), ctx);
  }
};
