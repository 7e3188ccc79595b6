/*
 * Prices token usage against a table of per-million prices, without keeping state. token_cost()
 * does the arithmetic for the other functions: request_cost() applies it to the answering model,
 * routing_cost() to each recorded signal call, and savings() to the baseline, using the same usage
 * in each comparison.
 */
#include "server/cost/pricing.hpp"

#include <cmath>
#include <cstdint>

namespace plovrek::server::cost {

namespace {

// Keeps the uncached count at 0 when more cached tokens are reported than tokens in total.
std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

double token_cost(const ModelPricing& p, const TokenUsage& u) {
  double uncached_prompt = saturating_sub(u.prompt_tokens, u.cached_prompt_tokens);
  double uncached_completion = saturating_sub(u.completion_tokens, u.cached_completion_tokens);
  double cost = uncached_prompt * p.prompt_per_1m / 1'000'000.0;
  cost += static_cast<double>(u.cached_prompt_tokens) * p.cached_prompt_per_1m / 1'000'000.0;
  cost += uncached_completion * p.completion_per_1m / 1'000'000.0;
  cost +=
      static_cast<double>(u.cached_completion_tokens) * p.cached_completion_per_1m / 1'000'000.0;
  return cost;
}

boost::asio::awaitable<double> routing_cost(
    const std::shared_ptr<utils::async::Mutex<std::vector<signals::ExternalCallUsage>>>& calls,
    const PricingTable& pricing) {
  double sum = 0.0;
  // Without a list of calls the routing cost is 0, and no lock is taken.
  if (!calls) co_return sum;
  auto guard = co_await calls->lock();
  for (const auto& call : *guard) {
    auto it = pricing.find(call.model);
    // A call to an unpriced model adds nothing to the sum.
    if (it == pricing.end()) continue;
    sum += token_cost(it->second, TokenUsage{call.prompt_tokens, 0, call.completion_tokens, 0});
  }
  co_return sum;
}

RequestCost request_cost(std::string_view model, const TokenUsage& usage, double routing,
                         const PricingTable& pricing) {
  RequestCost cost;
  // The table is keyed by std::string, so the view is copied for the lookup.
  if (auto it = pricing.find(std::string(model)); it != pricing.end()) {
    cost.currency = it->second.currency;
    cost.model_cost = token_cost(it->second, usage);
  }
  cost.routing_cost = routing;
  cost.total_cost = cost.model_cost + cost.routing_cost;
  return cost;
}

double savings(const std::optional<ModelPricing>& baseline, const TokenUsage& usage,
               double model_cost) {
  double base = baseline ? token_cost(*baseline, usage) : 0.0;
  double s = base - model_cost;
  // Clamps a dearer answering model to 0 and keeps NaN prices out of the result.
  return std::isnan(s) || s < 0 ? 0.0 : s;
}

std::optional<ModelPricing> resolve_baseline_pricing(const std::optional<std::string>& name,
                                                     const PricingTable& pricing) {
  if (name) {
    auto it = pricing.find(*name);
    if (it == pricing.end()) return std::nullopt;
    return it->second;
  }
  const ModelPricing* best = nullptr;
  double best_sum = 0;
  for (const auto& [_, p] : pricing) {
    double sum = p.prompt_per_1m + p.completion_per_1m;
    // Total order of doubles: a later entry wins ties, NaN sorts above every number.
    if (best == nullptr || std::isnan(sum) || (!std::isnan(best_sum) && sum >= best_sum)) {
      best = &p;
      best_sum = sum;
    }
  }
  // Reached with null when the table is empty, since the first entry is always taken.
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace plovrek::server::cost
