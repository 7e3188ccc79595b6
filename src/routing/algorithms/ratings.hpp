#pragma once

#include <optional>

#include "routing/algorithms/selection.hpp"

namespace plovrek::routing::algorithms {

// Scores every reference by its policy (`highest`, `lowest`, `prefer_first`, `prefer_last`)
// from the signal score and its position, minus its cost penalty, and takes the best.
struct RatingsAlgorithm {
  static AlgorithmOutcome select(const config::schema::RatingsConfig& config,
                                 const std::vector<config::schema::ModelRefConfig>& model_refs,
                                 const signals::SignalEvaluationCollection& signals,
                                 const std::vector<config::schema::RuleCondition>& conditions,
                                 const PricingTable* pricing, bool cost_aware,
                                 std::optional<float> global_tradeoff);
};

}  // namespace plovrek::routing::algorithms
