/*
 * Finds the lowest time per output token among the candidate models and matches when it does not
 * exceed the configured maximum. The candidates come from the request's metadata if it lists them,
 * otherwise from whatever the shared cache holds. Missing inputs are checked in turn, and the
 * first one found ends the evaluation with its own reason in the metadata. The evaluator keeps no
 * state between requests.
 */
#include "signals/latency/latency_signal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "utils/number_format.hpp"
#include "utils/white_space.hpp"

namespace plovrek::signals::latency {

namespace {

using utils::number_format::plain;

// Gives the exits that follow the threshold check one shape, so that a reader of the metadata can
// test tpot_available first and then tell the cases apart by reason.
SignalEvaluationResult shortfall(const std::string& name, double max_tpot, std::string reason) {
  return SignalEvaluationResult(name, 0.0f, false)
      .with_metadata("max_tpot", plain(max_tpot))
      .with_metadata("tpot_available", "false")
      .with_metadata("reason", std::move(reason));
}

// The pieces of a ","-separated list, trimmed, empty ones dropped, first occurrence kept.
std::vector<std::string> candidate_names(std::string_view list) {
  std::vector<std::string> names;
  while (true) {
    auto comma = list.find(',');
    // On the last piece comma is npos and substr takes the whole remainder, so no special case is
    // needed: "a, b,,a" yields "a" and "b".
    auto piece = utils::trim_white_space(list.substr(0, comma));
    if (!piece.empty() && std::find(names.begin(), names.end(), piece) == names.end()) {
      names.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

}  // namespace

LatencySignalEvaluator::LatencySignalEvaluator(std::string_view configured_name,
                                               std::optional<double> max_tpot)
    : name_("latency." + std::string(configured_name)), max_tpot_(max_tpot) {}

std::shared_ptr<LatencySignalEvaluator> LatencySignalEvaluator::from_config(
    const config::schema::LatencySignal& signal) {
  return std::make_shared<LatencySignalEvaluator>(signal.name, signal.max_tpot);
}

EvaluationOutcome LatencySignalEvaluator::evaluate_inline(
    const SignalEvaluationContext& ctx) const {
  // This check comes first because the results further down all report the threshold.
  if (!max_tpot_) {
    return SignalEvaluationResult(name_, 0.0f, false)
        .with_metadata("error", "no_threshold_configured");
  }
  const double max_tpot = *max_tpot_;
  if (!ctx.tpot_cache) return shortfall(name_, max_tpot, "no_tpot_cache");

  // The order in which ties are broken: the listed order, or ascending names for all models.
  std::vector<std::string> order;
  std::unordered_map<std::string, double> figures;
  // A list that is present but has no names, such as " , ", ends the evaluation instead of falling
  // back to all models.
  if (auto listed = ctx.metadata.find("candidate_models"); listed != ctx.metadata.end()) {
    order = candidate_names(listed->second);
    if (order.empty()) return shortfall(name_, max_tpot, "empty_candidate_models");
    figures = ctx.tpot_cache->tpot_for_models(order);
  } else {
    figures = ctx.tpot_cache->all_tpot();
    for (const auto& entry : figures) order.push_back(entry.first);
    // A hash map iterates in no fixed order, so without the sort two models with equal figures
    // could win in turn.
    std::sort(order.begin(), order.end());
  }
  if (figures.empty()) return shortfall(name_, max_tpot, "no_tpot_data");

  double best = std::numeric_limits<double>::infinity();
  std::string best_model;
  for (const auto& name : order) {
    auto it = figures.find(name);
    if (it == figures.end() || std::isnan(it->second)) continue;
    // Strictly less, so on a tie the earlier name in order stays. If no figure is below infinity,
    // best remains infinite and best_model empty.
    if (it->second < best) {
      best = it->second;
      best_model = name;
    }
  }

  const bool matched = best <= max_tpot;
  // The score is the unused share of the allowance: a best of 20 against a maximum of 50 gives 1 -
  // 0.4 = 0.6. A best equal to a positive maximum still matches, with score 0.
  const float score =
      matched ? static_cast<float>(std::clamp(1.0 - best / max_tpot, 0.0, 1.0)) : 0.0f;
  SignalEvaluationResult result(name_, score, matched);
  result.metadata.emplace("max_tpot", plain(max_tpot));
  result.metadata.emplace("best_tpot", plain(best));
  result.metadata.emplace("best_model", best_model);
  result.metadata.emplace("tpot_available", "true");
  // Reports the figures as received, including NaN ones that the search passed over.
  for (const auto& [model, figure] : figures) {
    result.metadata.insert_or_assign("tpot_" + model, plain(figure));
  }
  return result;
}

}  // namespace plovrek::signals::latency
