#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/schema/action.hpp"
#include "config/schema/model.hpp"
#include "config/schema/rule.hpp"
#include "routing/algorithms/context_fit.hpp"
#include "signals/models.hpp"

// Choosing one of a rule's model references by confidence or ratings, with the pieces both
// algorithms share.
namespace plovrek::routing::algorithms {

using PricingTable = std::unordered_map<std::string, config::schema::ModelPricing>;
using CandidateScores = std::vector<std::pair<std::string, float>>;

struct AlgorithmResult {
  std::string selected_model;
  CandidateScores candidate_scores;  // in reference order
  std::string algorithm_type;        // "confidence" or "ratings"
  float score = 0.0f;
};

// "[(model, score), ...]" in reference order, as the routing log lines show the scores.
std::string format_candidate_scores(const CandidateScores& scores);

// An error is a text that the decision engine logs before keeping the rule's configured models.
using AlgorithmOutcome = std::expected<AlgorithmResult, std::string>;

// The largest score among the results named by the conditions, at least 0 (NaN ignored).
float signal_score(const signals::SignalEvaluationCollection& signals,
                   const std::vector<config::schema::RuleCondition>& conditions);

// 0 without cost-aware routing; else the algorithm's trade-off, the global one, or 0.3.
float effective_tradeoff(bool cost_aware, std::optional<float> algorithm_tradeoff,
                         std::optional<float> global_tradeoff);

// The model's mean price per million tokens over 100, clamped to 0..1, times the trade-off; 0
// without a trade-off, a pricing table or an entry for the model.
float cost_penalty(std::string_view model, float tradeoff, const PricingTable* pricing);

// Filters the references by the fit check (when given), then runs the rule's algorithm.
// `response` is a model answer for the logprob-based confidence methods (none while routing).
AlgorithmOutcome select_model_with_algorithm(
    const config::schema::RoutingAlgorithm& algorithm,
    const std::vector<config::schema::ModelRefConfig>& model_refs,
    const signals::SignalEvaluationCollection& signals,
    const std::vector<config::schema::RuleCondition>& conditions, const nlohmann::json* response,
    const PricingTable* pricing, bool cost_aware, std::optional<float> global_tradeoff,
    const ContextFitCheck* fit_check);

}  // namespace plovrek::routing::algorithms
