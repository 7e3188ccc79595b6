/*
 * Picks the first model in escalation order whose confidence, less its cost penalty, reaches the
 * threshold. The base confidence comes from the response's token logprobs when a method is
 * configured and they can be read, otherwise from the signal score.
 * extract_logprobs_from_response() averages the tokens and compute_logprob_confidence() maps those
 * averages to a score. That one base is shared by every candidate, so only the cost penalty can
 * set their scores apart.
 */
#include "routing/algorithms/confidence.hpp"

#include <fmt/format.h>

#include <cmath>

#include "utils/log.hpp"

namespace plovrek::routing::algorithms {

namespace {

inline const utils::log::Logger kConfidenceLog{"plovrek::routing::algorithms::confidence"};

// A NaN comes out as 0, because fmax returns its other argument.
float clamp01(float x) { return std::fmin(std::fmax(x, 0.0f), 1.0f); }

}  // namespace

std::optional<LogprobStats> extract_logprobs_from_response(const nlohmann::json& response) {
  if (!response.is_object()) return std::nullopt;
  auto choices = response.find("choices");
  if (choices == response.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  auto logprobs = first.find("logprobs");
  if (logprobs == first.end() || !logprobs->is_object()) return std::nullopt;
  auto content = logprobs->find("content");
  if (content == logprobs->end() || !content->is_array() || content->empty()) return std::nullopt;

  std::size_t count = 0;
  float logprob_sum = 0.0f;
  float margin_sum = 0.0f;
  for (const auto& token : *content) {
    // Malformed tokens are skipped and left out of the count, so they do not pull the averages
    // down.
    if (!token.is_object()) continue;
    auto logprob = token.find("logprob");
    if (logprob == token.end() || !logprob->is_number()) continue;
    ++count;
    logprob_sum += static_cast<float>(logprob->get<double>());
    // Stands in when the token lacks two alternatives with numeric logprobs, so it still adds to
    // the margin average.
    float margin = 2.0f;
    auto top = token.find("top_logprobs");
    if (top != token.end() && top->is_array() && top->size() >= 2) {
      const auto& a = (*top)[0];
      const auto& b = (*top)[1];
      auto la = a.is_object() ? a.find("logprob") : a.end();
      auto lb = b.is_object() ? b.find("logprob") : b.end();
      if (a.is_object() && b.is_object() && la != a.end() && lb != b.end() && la->is_number() &&
          lb->is_number()) {
        // The gap between the first two alternatives in the order given: -0.1 and -2.1 make a
        // margin of 2.0. It is negative if the second is the likelier one.
        margin = static_cast<float>(la->get<double>()) - static_cast<float>(lb->get<double>());
      }
    }
    margin_sum += margin;
  }
  // Also keeps the divisions below from dividing by zero.
  if (count == 0) return std::nullopt;
  const auto n = static_cast<float>(count);
  return LogprobStats{count, logprob_sum / n, margin_sum / n};
}

float compute_logprob_confidence(
    std::string_view method, const LogprobStats& stats,
    const std::optional<config::schema::HybridWeightsConfig>& weights) {
  // Maps an average of -3 or less to 0 and 0 to 1, linearly between: -1.5 gives 0.5.
  const float a = clamp01((stats.avg_logprob + 3.0f) / 3.0f);
  // Rises towards 1 with diminishing gains: a margin of 3 gives 1 - e^-1, about 0.63. Zero and
  // negative margins give 0.
  const float m =
      stats.avg_margin <= 0.0f ? 0.0f : clamp01(1.0f - std::exp(-stats.avg_margin / 3.0f));
  if (method == "avg_logprob") return a;
  if (method == "margin") return m;
  if (method == "hybrid") {
    // Configured weights are applied as given, without being normalised to a sum of 1; without
    // them both halves count equally.
    if (weights) return a * weights->logprob_weight + weights->margin_weight * m;
    return 0.5f * a + 0.5f * m;
  }
  return 0.0f;
}

AlgorithmOutcome ConfidenceAlgorithm::select(
    const config::schema::ConfidenceConfig& config,
    const std::vector<config::schema::ModelRefConfig>& model_refs,
    const signals::SignalEvaluationCollection& signals,
    const std::vector<config::schema::RuleCondition>& conditions, const nlohmann::json* response,
    const PricingTable* pricing, bool cost_aware, std::optional<float> global_tradeoff) {
  if (model_refs.empty()) {
    return std::unexpected("modelRefs cannot be empty for confidence algorithm");
  }
  const std::string on_error = config.on_error.value_or("skip");
  // Only the exact value "fail" turns missing logprobs into an error; any other value falls back
  // to the signal score.
  const bool fail_on_error = on_error == "fail";

  float base = 0.0f;
  if (!config.confidence_method) {
    // Without a configured method the response is not looked at, even if one was passed.
    base = signal_score(signals, conditions);
  } else if (response == nullptr) {
    // Having no response at all falls back whatever `on_error` says; that setting governs only a
    // response without usable logprobs.
    kConfidenceLog.debug(
        "No response body available for logprob-based confidence method; falling back to "
        "signal-based scoring",
        {{"confidence_method", *config.confidence_method}});
    base = signal_score(signals, conditions);
  } else if (auto stats = extract_logprobs_from_response(*response)) {
    base = compute_logprob_confidence(*config.confidence_method, *stats, config.hybrid_weights);
  } else {
    utils::log::Fields fields{{"confidence_method", *config.confidence_method},
                              {"on_error", on_error},
                              {"model_count", std::to_string(model_refs.size())}};
    if (fail_on_error) {
      kConfidenceLog.warn("Logprobs not found in model response and on_error is 'fail'",
                          std::move(fields));
      return std::unexpected(fmt::format(
          "Logprobs not found in model response for confidence_method '{}' and on_error is "
          "'fail'",
          *config.confidence_method));
    }
    kConfidenceLog.warn(
        "Logprobs not found in model response; falling back to signal-based scoring",
        std::move(fields));
    base = signal_score(signals, conditions);
  }

  const float tradeoff =
      effective_tradeoff(cost_aware, config.cost_quality_tradeoff, global_tradeoff);
  CandidateScores candidates;
  candidates.reserve(model_refs.size());
  for (const auto& ref : model_refs) {
    // The floor at 0 means a threshold of 0 or less accepts the first reference.
    const float final_score = std::fmax(base - cost_penalty(ref.model, tradeoff, pricing), 0.0f);
    candidates.emplace_back(ref.model, final_score);
  }

  // Starts at the last reference, the end of the escalation, in case none reaches the threshold.
  // With threshold 0.7, base 0.8 and penalties 0.2 and 0.05, the scores are 0.6 and 0.75, so the
  // second is chosen.
  std::size_t chosen = candidates.size() - 1;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].second >= config.threshold) {
      chosen = i;
      break;
    }
  }
  AlgorithmResult result{candidates[chosen].first, {}, "confidence", candidates[chosen].second};
  // Moved only after the chosen entry has been read from the list. It holds every reference's
  // score, including those after the chosen one.
  result.candidate_scores = std::move(candidates);
  return result;
}

}  // namespace plovrek::routing::algorithms
