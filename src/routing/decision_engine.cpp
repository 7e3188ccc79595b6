/*
 * Turns the signal results of one request into a routing decision. The constructor fixes the rule
 * order, decide_with_defaults looks for the first match in that order, and build_decision turns
 * the match, or its absence, into a result. A matched rule starts out with its configured action;
 * if it names an algorithm and the selection succeeds, the primary and fallback models are
 * replaced by the outcome. Without a match the configured default model is used, if there is one.
 * The engine's methods only read the sorted rules, so calls share no changing state.
 */
#include "routing/decision_engine.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "routing/rule_matcher.hpp"
#include "utils/log.hpp"
#include "utils/number_format.hpp"

namespace plovrek::routing {

namespace {

using config::schema::ConfidenceConfig;
using config::schema::RatingsConfig;
using config::schema::RoutingRule;
using config::schema::RoutingStrategy;

inline const utils::log::Logger kLog{"plovrek::routing::decision_engine"};

std::string list_models(const std::vector<config::schema::ModelRefConfig>& refs) {
  std::string out = "[";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ", ";
    out += refs[i].model;
  }
  return out + "]";
}

// Copies the rule's action unchanged, so the result is already a complete decision before any
// algorithm has run. The caller adds the rule index and the selection details.
DecisionResult from_rule(const RoutingRule& rule, bool has_errors) {
  DecisionResult result;
  result.action = rule.action;
  result.plugins = rule.plugins;
  result.rule_name = rule.name;
  result.priority = rule.priority;
  result.rule_operator = rule.operator_;
  result.has_signal_errors = has_errors;
  return result;
}

}  // namespace

// Sorts a copy, leaving the caller's vector in its own order. With priorities 10, 50, 10 the
// result is the 50, then the first 10, then the second; a plain sort could swap the two equal
// ones.
DecisionEngine::DecisionEngine(const std::vector<RoutingRule>& rules) : rules_(rules) {
  std::stable_sort(rules_.begin(), rules_.end(), [](const RoutingRule& a, const RoutingRule& b) {
    return a.priority > b.priority;
  });
}

std::vector<std::string> DecisionEngine::rule_names() const {
  std::vector<std::string> names;
  names.reserve(rules_.size());
  for (const auto& rule : rules_) names.push_back(rule.name);
  return names;
}

std::optional<DecisionResult> DecisionEngine::decide_with_defaults(
    const signals::SignalEvaluationCollection& signals,
    const config::schema::ConfigDefaults& defaults, const algorithms::PricingTable* pricing,
    const algorithms::ContextFitCheck* fit_check) const {
  if (kLog.enabled(utils::log::Level::Debug)) {
    kLog.debug("decision_engine.decide_with_defaults.start",
               {{"rule_count", std::to_string(rules_.size())},
                {"signal_count", std::to_string(signals.results.size())},
                {"error_count", std::to_string(signals.errors.size())}});
  }
  // The first match is also the one with the highest priority, because the constructor has sorted
  // the rules.
  const auto* matched = rule_matcher::find_first_match_in_ordered(rules_, signals);
  auto decision = build_decision(matched, signals, defaults, pricing, fit_check);
  if (decision && matched != nullptr) {
    // The subtraction is valid only while the matcher returns a pointer into rules_ itself, not to
    // a copy. The index refers to the sorted order, which PluginExecutorTable follows too. A
    // direct call to build_decision leaves it unset.
    decision->rule_index = static_cast<std::size_t>(matched - rules_.data());
  }

  if (kLog.enabled(utils::log::Level::Debug)) {
    utils::log::Fields fields;
    if (decision) {
      if (decision->rule_name) fields.emplace_back("matched_rule", *decision->rule_name);
      if (decision->priority)
        fields.emplace_back("matched_priority", std::to_string(*decision->priority));
      if (decision->rule_operator) {
        fields.emplace_back("matched_operator",
                            std::string(display_name(*decision->rule_operator)));
      }
      fields.emplace_back("is_default", decision->is_default ? "true" : "false");
    }
    kLog.debug("decision_engine.decide_with_defaults.complete", std::move(fields));
  }
  return decision;
}

std::optional<DecisionResult> DecisionEngine::build_decision(
    const RoutingRule* matched_rule, const signals::SignalEvaluationCollection& signals,
    const config::schema::ConfigDefaults& defaults, const algorithms::PricingTable* pricing,
    const algorithms::ContextFitCheck* fit_check) const {
  const bool has_errors = !signals.errors.empty();

  if (matched_rule == nullptr) {
    if (!defaults.default_model) {
      kLog.debug("decision_engine.no_match_no_default");
      return std::nullopt;
    }
    // Taken as a copy because the defaults are const and shared, while the list is moved into the
    // action below. An absent list counts as an empty one.
    auto fallbacks = defaults.default_fallback_models.value_or(std::vector<std::string>{});
    if (kLog.enabled(utils::log::Level::Debug)) {
      kLog.debug("decision_engine.default_fallback",
                 {{"default_model", *defaults.default_model},
                  {"fallback_count", std::to_string(fallbacks.size())}});
    }
    DecisionResult result;
    // Has to be settled before the list is moved away in the next statement.
    const auto strategy = fallbacks.empty() ? RoutingStrategy::Default : RoutingStrategy::Fallback;
    result.action = config::schema::RuleAction(strategy, *defaults.default_model,
                                               std::move(fallbacks), std::nullopt, {});
    // No rule name or index is set on this path, so this flag is what leads PluginExecutorTable to
    // the default executor.
    result.is_default = true;
    result.has_signal_errors = has_errors;
    return result;
  }

  const RoutingRule& rule = *matched_rule;
  if (kLog.enabled(utils::log::Level::Debug)) {
    kLog.debug("decision_engine.rule_matched",
               {{"rule_name", rule.name},
                {"rule_priority", std::to_string(rule.priority)},
                {"rule_operator", std::string(display_name(rule.operator_))},
                {"condition_count", std::to_string(rule.conditions.size())}});
  }
  // From here on the result can be returned at any point: it holds the configured models until a
  // selection has succeeded.
  DecisionResult result = from_rule(rule, has_errors);
  if (!rule.action.algorithm) return result;

  const auto& algorithm = *rule.action.algorithm;
  const bool cost_aware = defaults.cost_aware_routing.value_or(false);
  auto selection = algorithms::select_model_with_algorithm(
      algorithm, rule.action.model_refs, signals, rule.conditions, nullptr, pricing, cost_aware,
      defaults.cost_quality_tradeoff, fit_check);
  if (!selection) {
    // A failed selection does not fail the request; the rule still applies with its configured
    // models.
    kLog.debug("decision_engine.algorithm_selection_failed",
               {{"rule_name", rule.name}, {"error", selection.error()}});
    return result;
  }

  auto& chosen = *selection;
  auto& action = result.action;
  action.primary_model = chosen.selected_model;
  std::vector<std::string> fitting, not_fitting;
  // Walks the rule's full reference list, not the filtered one, so models that do not fit stay
  // available as a last resort. With references A, B, C, D, C chosen and B not fitting, the
  // fallbacks become A, D, B.
  for (const auto& ref : rule.action.model_refs) {
    // Compares by name, so each reference that repeats the chosen model is left out of the
    // fallbacks.
    if (ref.model == chosen.selected_model) continue;
    if (fit_check == nullptr || fit_check->fits(ref.model)) {
      fitting.push_back(ref.model);
    } else {
      not_fitting.push_back(ref.model);
    }
  }
  fitting.insert(fitting.end(), not_fitting.begin(), not_fitting.end());
  // Replaces the fallbacks copied from the rule instead of adding to them.
  action.fallback_models = std::move(fitting);

  result.algorithm_type = chosen.algorithm_type;
  result.candidate_scores = chosen.candidate_scores;
  result.score = chosen.score;
  // At most one of threshold and policy is set. The ratings pointer needs no null check of its
  // own: had the variant held neither kind, std::get in select_model_with_algorithm would have
  // thrown earlier.
  if (const auto* confidence = std::get_if<ConfidenceConfig>(&algorithm)) {
    result.threshold = confidence->threshold;
  } else if (const auto* ratings = std::get_if<RatingsConfig>(&algorithm); ratings->policy) {
    result.policy = *ratings->policy;
  }

  utils::log::Fields fields{{"rule_name", rule.name},
                            {"algorithm_type", chosen.algorithm_type},
                            {"selected_model", chosen.selected_model},
                            {"score", utils::number_format::plain(chosen.score)}};
  if (result.threshold) {
    fields.emplace_back("threshold", utils::number_format::plain(*result.threshold));
  }
  if (result.policy) fields.emplace_back("policy", *result.policy);
  fields.emplace_back("model_refs", list_models(rule.action.model_refs));
  fields.emplace_back("candidate_scores",
                      algorithms::format_candidate_scores(chosen.candidate_scores));
  kLog.info("decision_engine.algorithm_selection", std::move(fields));
  return result;
}

}  // namespace plovrek::routing
