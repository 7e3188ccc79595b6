#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "config/schema/action.hpp"
#include "models/caller/model_caller.hpp"
#include "routing/strategies/execution_result.hpp"
#include "routing/strategies/strategy_execution_error.hpp"

namespace plovrek::routing::strategies {

using ExecutionOutcome = std::expected<StrategyExecutionResult, StrategyExecutionError>;

// One execution strategy for buffered answers. `execute` reads the action only during the call:
// the returned operation owns copies of the model names, the body and the caller, and may be
// awaited later or from another task.
class StrategyExecutor {
 public:
  virtual ~StrategyExecutor() = default;

  virtual boost::asio::awaitable<ExecutionOutcome> execute(
      const config::schema::RuleAction& action, std::shared_ptr<models::ModelCaller> caller,
      models::UpstreamBody body) const = 0;
};

}  // namespace plovrek::routing::strategies
