/*
 * Picks one model for a rule by passing its references, narrowed by the fit check when there is
 * one, to the confidence or the ratings algorithm, whichever the variant holds. The helpers beside
 * the dispatcher keep no state: they find the best signal score, settle the trade-off weight and
 * turn a model's price into a penalty.
 */
#include "routing/algorithms/selection.hpp"

#include <fmt/format.h>

#include <cmath>

#include "routing/algorithms/confidence.hpp"
#include "routing/algorithms/ratings.hpp"
#include "utils/number_format.hpp"

namespace plovrek::routing::algorithms {

std::string format_candidate_scores(const CandidateScores& scores) {
  std::string out = "[";
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", scores[i].first, utils::number_format::plain(scores[i].second));
  }
  return out + "]";
}

float signal_score(const signals::SignalEvaluationCollection& signals,
                   const std::vector<config::schema::RuleCondition>& conditions) {
  float score = 0.0f;
  for (const auto& condition : conditions) {
    auto it = signals.results.find(condition.signal);
    // fmax returns the other operand when one is NaN, so a NaN score cannot displace the running
    // maximum. Conditions without a result add nothing.
    if (it != signals.results.end()) score = std::fmax(score, it->second.score);
  }
  return score;
}

float effective_tradeoff(bool cost_aware, std::optional<float> algorithm_tradeoff,
                         std::optional<float> global_tradeoff) {
  if (!cost_aware) return 0.0f;
  // Presence is tested, not value: an algorithm trade-off of 0 overrides a positive global one.
  if (algorithm_tradeoff) return *algorithm_tradeoff;
  if (global_tradeoff) return *global_tradeoff;
  return 0.3f;
}

float cost_penalty(std::string_view model, float tradeoff, const PricingTable* pricing) {
  // The negated comparison also sends a NaN trade-off to 0.
  if (!(tradeoff > 0.0f) || pricing == nullptr || pricing->empty()) return 0.0f;
  auto it = pricing->find(std::string(model));
  if (it == pricing->end()) return 0.0f;
  // Prices of 10 and 30 average 20, a share of 0.2; with a trade-off of 0.3 the penalty is 0.06.
  const double mean_share = (it->second.prompt_per_1m + it->second.completion_per_1m) * 0.5 / 100.0;
  const double clamped = std::fmin(std::fmax(mean_share, 0.0), 1.0);
  return static_cast<float>(clamped) * tradeoff;
}

AlgorithmOutcome select_model_with_algorithm(
    const config::schema::RoutingAlgorithm& algorithm,
    const std::vector<config::schema::ModelRefConfig>& model_refs,
    const signals::SignalEvaluationCollection& signals,
    const std::vector<config::schema::RuleCondition>& conditions, const nlohmann::json* response,
    const PricingTable* pricing, bool cost_aware, std::optional<float> global_tradeoff,
    const ContextFitCheck* fit_check) {
  const auto refs = fit_check ? fit_check->eligible_refs(model_refs) : model_refs;
  if (const auto* confidence = std::get_if<config::schema::ConfidenceConfig>(&algorithm)) {
    return ConfidenceAlgorithm::select(*confidence, refs, signals, conditions, response, pricing,
                                       cost_aware, global_tradeoff);
  }
  // std::get throws if the variant holds neither kind of configuration.
  return RatingsAlgorithm::select(std::get<config::schema::RatingsConfig>(algorithm), refs, signals,
                                  conditions, pricing, cost_aware, global_tradeoff);
}

}  // namespace plovrek::routing::algorithms
