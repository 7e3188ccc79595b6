#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/schema/action.hpp"
#include "routing/strategies/strategy_execution_error.hpp"

namespace plovrek::routing::strategies {

// The primary model, then the fallback models in list order; a model listed twice appears twice.
std::vector<std::string> model_order(const config::schema::RuleAction& action);

// `InvalidStrategy` "Expected {own} strategy, got {action's}" when the action is of another
// strategy than the executor's own.
std::optional<StrategyExecutionError> check_strategy(config::schema::RoutingStrategy own,
                                                     const config::schema::RuleAction& action);

}  // namespace plovrek::routing::strategies
