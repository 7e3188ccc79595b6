/*
 * Prepares what an executor needs before it calls anything: the list of models to try, and a
 * refusal when the action belongs to another strategy.
 */
#include "routing/strategies/action_models.hpp"

#include <fmt/format.h>

namespace plovrek::routing::strategies {

std::vector<std::string> model_order(const config::schema::RuleAction& action) {
  std::vector<std::string> order;
  // One slot for the primary model, so the list is never empty and a walk over it makes at least
  // one attempt.
  order.reserve(1 + action.fallback_models.size());
  order.push_back(action.primary_model);
  order.insert(order.end(), action.fallback_models.begin(), action.fallback_models.end());
  return order;
}

std::optional<StrategyExecutionError> check_strategy(config::schema::RoutingStrategy own,
                                                     const config::schema::RuleAction& action) {
  if (action.strategy == own) return std::nullopt;
  return StrategyExecutionError::invalid_strategy(
      fmt::format("Expected {} strategy, got {}", config::schema::display_name(own),
                  config::schema::display_name(action.strategy)));
}

}  // namespace plovrek::routing::strategies
