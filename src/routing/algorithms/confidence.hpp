#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "routing/algorithms/selection.hpp"

namespace plovrek::routing::algorithms {

// Token statistics of a model answer's logprobs.
struct LogprobStats {
  std::size_t token_count = 0;
  float avg_logprob = 0.0f;
  float avg_margin = 0.0f;
};

// The references form an escalation order: the first one whose final score reaches the
// threshold is chosen, else the last.
struct ConfidenceAlgorithm {
  static AlgorithmOutcome select(const config::schema::ConfidenceConfig& config,
                                 const std::vector<config::schema::ModelRefConfig>& model_refs,
                                 const signals::SignalEvaluationCollection& signals,
                                 const std::vector<config::schema::RuleCondition>& conditions,
                                 const nlohmann::json* response, const PricingTable* pricing,
                                 bool cost_aware, std::optional<float> global_tradeoff);
};

// The statistics of the first choice's "logprobs.content", none when it has no numeric token.
std::optional<LogprobStats> extract_logprobs_from_response(const nlohmann::json& response);

// "avg_logprob", "margin" or "hybrid" confidence in 0..1; 0 for any other method.
float compute_logprob_confidence(std::string_view method, const LogprobStats& stats,
                                 const std::optional<config::schema::HybridWeightsConfig>& weights);

}  // namespace plovrek::routing::algorithms
