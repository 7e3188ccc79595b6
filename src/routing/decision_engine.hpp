#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/schema/action.hpp"
#include "config/schema/defaults.hpp"
#include "config/schema/plugin.hpp"
#include "config/schema/rule.hpp"
#include "routing/algorithms/context_fit.hpp"
#include "routing/algorithms/selection.hpp"
#include "signals/models.hpp"

namespace plovrek::routing {

// The routing decision of one request. Owns copies of everything it names.
struct DecisionResult {
  config::schema::RuleAction action;
  std::vector<config::schema::PluginConfig> plugins;
  std::optional<std::string> rule_name;
  // The matched rule's position in the engine's `rules()`.
  std::optional<std::size_t> rule_index;
  std::optional<std::string> algorithm_type;
  std::optional<std::string> policy;
  std::optional<algorithms::CandidateScores> candidate_scores;
  std::optional<std::uint32_t> priority;
  std::optional<float> score;
  std::optional<float> threshold;
  bool is_default = false;
  bool has_signal_errors = false;
  std::optional<config::schema::LogicOperator> rule_operator;
};

// The configuration's rules sorted by priority (highest first, configuration order among equal
// priorities). One engine serves every request; nothing in it changes after construction.
class DecisionEngine {
 public:
  explicit DecisionEngine(const std::vector<config::schema::RoutingRule>& rules);

  const std::vector<config::schema::RoutingRule>& rules() const { return rules_; }
  std::vector<std::string> rule_names() const;

  // The first matching rule's decision, else the default decision, else none (no rule matched
  // and no default model).
  std::optional<DecisionResult> decide_with_defaults(
      const signals::SignalEvaluationCollection& signals,
      const config::schema::ConfigDefaults& defaults, const algorithms::PricingTable* pricing,
      const algorithms::ContextFitCheck* fit_check) const;

  std::optional<DecisionResult> build_decision(const config::schema::RoutingRule* matched_rule,
                                               const signals::SignalEvaluationCollection& signals,
                                               const config::schema::ConfigDefaults& defaults,
                                               const algorithms::PricingTable* pricing,
                                               const algorithms::ContextFitCheck* fit_check) const;

 private:
  std::vector<config::schema::RoutingRule> rules_;
};

}  // namespace plovrek::routing
