/*
 * Turns the token counts of benchmark cases into two totals, one at the baseline model's prices
 * and one at the selected model's. Each case is priced both ways from the same counts, then added
 * to the running sums. Savings and currency are settled after the loop.
 */
#include "benchmark/cost.hpp"

#include "utils/log.hpp"

namespace plovrek::benchmark {

namespace {

inline const utils::log::Logger kLog{"plovrek::benchmark::runner"};

// No cached tokens in a benchmark; the cached terms stay so the sum keeps its order.
double case_cost(const config::schema::ModelPricing& p, std::uint64_t prompt,
                 std::uint64_t completion) {
  // Prices are per million tokens: 2,000 prompt tokens at 3.0 add 0.006.
  const double prompt_tokens = static_cast<double>(prompt);
  const double completion_tokens = static_cast<double>(completion);
  return prompt_tokens * p.prompt_per_1m / 1'000'000.0 +
         0.0 * p.cached_prompt_per_1m / 1'000'000.0 +
         completion_tokens * p.completion_per_1m / 1'000'000.0 +
         0.0 * p.cached_completion_per_1m / 1'000'000.0;
}

}  // namespace

CostResults compute_costs(const std::vector<runner::CaseResult>& cases,
                          const runner::BenchmarkContext& context) {
  CostResults costs;
  for (const auto& c : cases) {
    std::uint64_t prompt = 0;
    std::uint64_t completion = 0;
    // One count is enough to price a case; the absent one is taken as 0.
    if (c.prompt_tokens) {
      prompt = *c.prompt_tokens;
      completion = c.completion_tokens.value_or(0);
    } else if (c.completion_tokens) {
      completion = *c.completion_tokens;
    } else {
      kLog.warn("Test case missing token usage, skipping cost calculation",
                {{"case_id", c.case_id}, {"model", c.selected_model}});
      ++costs.cases_without_cost;
      continue;
    }
    const double baseline =
        context.baseline_pricing ? case_cost(*context.baseline_pricing, prompt, completion) : 0.0;
    // A model without pricing adds 0 but still gets a per_model entry.
    const auto priced = context.pricing.find(c.selected_model);
    const double routed =
        priced != context.pricing.end() ? case_cost(priced->second, prompt, completion) : 0.0;
    costs.per_model[c.selected_model] += routed;
    costs.baseline_cost += baseline;
    costs.actual_cost += routed;
    ++costs.cases_with_cost;
  }
  // A baseline of 2.0 against 0.5 gives 75; dearer routing gives a negative figure.
  if (costs.baseline_cost > 0) {
    costs.savings_percent = (costs.baseline_cost - costs.actual_cost) / costs.baseline_cost * 100.0;
  }
  if (!context.priced_models.empty()) {
    // The first priced model must have an entry in pricing, as at() requires the key.
    costs.currency = context.pricing.at(context.priced_models.front()).currency;
  }
  return costs;
}

}  // namespace plovrek::benchmark
