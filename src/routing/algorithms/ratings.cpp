/*
 * Scores each model reference from one shared signal score, adjusted by policy, position and cost,
 * and returns the highest. policy_score() gives the raw score, and select() subtracts the cost
 * penalty and compares. An unknown policy either ends the selection with an error or, after every
 * reference has been skipped, leads to the first model with score 0.
 */
#include "routing/algorithms/ratings.hpp"

#include <fmt/format.h>

#include <cmath>

#include "utils/log.hpp"

namespace plovrek::routing::algorithms {

namespace {

inline const utils::log::Logger kRatingsLog{"plovrek::routing::algorithms::ratings"};

// Small, so that position mainly separates equal scores and a larger cost penalty can still
// outweigh it.
constexpr float kPositionStep = 0.0001f;

std::expected<float, std::string> policy_score(const std::string& policy, const std::string& model,
                                               float s, std::size_t i, std::size_t n) {
  if (policy == "highest") return s;
  if (policy == "lowest") return 1.0f - s;
  if (policy == "prefer_first") {
    const std::size_t rest = n > i ? n - i : 0;
    // With s = 0.5 and three references the scores are 0.5003, 0.5002 and 0.5001; "prefer_last"
    // gives 0.5, 0.5001 and 0.5002. Neither is capped at 1.
    return s + static_cast<float>(rest) * kPositionStep;
  }
  if (policy == "prefer_last") return s + static_cast<float>(i) * kPositionStep;
  return std::unexpected(fmt::format("Unknown ratings policy '{}' for model '{}'", policy, model));
}

}  // namespace

AlgorithmOutcome RatingsAlgorithm::select(
    const config::schema::RatingsConfig& config,
    const std::vector<config::schema::ModelRefConfig>& model_refs,
    const signals::SignalEvaluationCollection& signals,
    const std::vector<config::schema::RuleCondition>& conditions, const PricingTable* pricing,
    bool cost_aware, std::optional<float> global_tradeoff) {
  if (model_refs.empty()) return std::unexpected("modelRefs cannot be empty for ratings algorithm");
  const float tradeoff =
      effective_tradeoff(cost_aware, config.cost_quality_tradeoff, global_tradeoff);
  const std::string policy = config.policy.value_or("highest");
  const std::string on_error = config.on_error.value_or("skip");
  // Computed once, as it does not depend on the model. Under "highest" and "lowest" only the cost
  // penalty can therefore tell references apart.
  const float s = signal_score(signals, conditions);

  CandidateScores candidates;
  for (std::size_t i = 0; i < model_refs.size(); ++i) {
    const auto& model = model_refs[i].model;
    auto scored = policy_score(policy, model, s, i, model_refs.size());
    if (!scored) {
      utils::log::Fields fields{
          {"model", model}, {"on_error", on_error}, {"error", scored.error()}};
      // Any value other than "fail" skips the reference and goes on.
      if (on_error == "fail") {
        kRatingsLog.warn("Ratings scoring failed for model", std::move(fields));
        return std::unexpected(
            fmt::format("Ratings scoring failed for model '{}': {}", model, scored.error()));
      }
      kRatingsLog.warn("Ratings scoring failed for model; skipping", std::move(fields));
      continue;
    }
    float score = *scored;
    // The floor at 0 applies only when cost counts; otherwise the policy's score is kept
    // unchanged.
    if (tradeoff > 0.0f) score = std::fmax(score - cost_penalty(model, tradeoff, pricing), 0.0f);
    candidates.emplace_back(model, score);
  }

  if (candidates.empty()) {
    kRatingsLog.warn(
        "All models failed scoring in ratings algorithm; selecting first model as fallback",
        {{"on_error", on_error}});
    AlgorithmResult fallback{model_refs.front().model, {}, "ratings", 0.0f};
    // Every reference is listed with 0, so the result still names all candidates.
    for (const auto& ref : model_refs) fallback.candidate_scores.emplace_back(ref.model, 0.0f);
    return fallback;
  }

  std::size_t best = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    // The strict comparison keeps the earliest of equal scores, so configuration order settles
    // ties.
    if (candidates[i].second > candidates[best].second) best = i;
  }
  AlgorithmResult result{candidates[best].first, {}, "ratings", candidates[best].second};
  // The winner's name and score are read above, before the list is moved away.
  result.candidate_scores = std::move(candidates);
  return result;
}

}  // namespace plovrek::routing::algorithms
