/*
 * Walks the action's models one at a time and returns the first success, collecting each failure
 * on the way so that a walk without success ends in one combined error. The buffered and streamed
 * walks have the same shape, but a streamed attempt counts as won at its first data event; a
 * failure later in that stream no longer leads to another model. As in the other executors, the
 * public methods only prepare arguments, and the coroutine owns them.
 */
#include "routing/strategies/fallback.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "routing/strategies/action_models.hpp"
#include "routing/strategies/all_models_failed.hpp"
#include "routing/strategies/first_chunk.hpp"
#include "routing/strategies/per_call_timeout.hpp"
#include "utils/log.hpp"

namespace plovrek::routing::strategies::fallback {
namespace {

using config::schema::RoutingStrategy;
using Kind = models::UpstreamCallError::Kind;

inline const utils::log::Logger kLog{"plovrek::routing::strategies::fallback"};

boost::asio::awaitable<ExecutionOutcome> run(std::optional<StrategyExecutionError> refusal,
                                             std::vector<std::string> models,
                                             std::shared_ptr<models::ModelCaller> caller,
                                             models::UpstreamBody body, std::uint64_t timeout_ms) {
  if (refusal) co_return std::unexpected(std::move(*refusal));
  AllModelsFailed failures;
  for (std::size_t index = 0; index < models.size(); ++index) {
    // The body is passed without a move because the next model needs it too. Each attempt gets the
    // whole time-out: three models at 1000 ms can take about 3000 ms before the walk fails.
    TimedCall timed = co_await call_with_timeout(*caller, models[index], body, timeout_ms);
    if (!timed.outcome) {
      failures.add_timeout(models[index], call_timeout_text(models[index], timeout_ms));
    } else if (!timed.outcome->has_value()) {
      failures.add_error(timed.outcome->error());
    } else {
      // Moving the name out of the list is fine here because the walk ends with this return. The
      // seconds are those of this call alone, and an index of 0 is the primary model, so only
      // later ones count as fallback.
      co_return StrategyExecutionResult{std::move(models[index]), std::move(**timed.outcome),
                                        index != 0, timed.seconds};
    }
  }
  co_return std::unexpected(failures.error());
}

boost::asio::awaitable<models::StreamedOutcome> run_stream(
    std::optional<StrategyExecutionError> refusal, std::vector<std::string> models,
    std::shared_ptr<models::ModelCaller> caller, models::UpstreamBody body,
    std::uint64_t timeout_ms) {
  if (refusal) co_return std::unexpected(std::move(*refusal));
  AllModelsFailed failures;
  for (std::size_t index = 0; index < models.size(); ++index) {
    const std::string& model = models[index];
    // Restarted for each model, so time lost on earlier attempts is not part of the reported
    // seconds.
    const auto start = std::chrono::steady_clock::now();
    auto first = co_await first_chunk_with_timeout(model, body, *caller, timeout_ms);
    if (!first) {
      failures.add_timeout(model, no_chunk_text(model, timeout_ms));
      continue;
    }
    if (first->has_value()) {
      FirstChunk& chunk = **first;
      co_return models::StreamedExecution{std::move(chunk.first_event), std::move(models[index]),
                                          std::move(chunk.stream), seconds_since(start),
                                          index != 0};
    }
    const models::UpstreamCallError& error = first->error();
    // Returned as it is, without the failures gathered so far and without trying the rest. With
    // models A, B, C, if A fails and B's first data event is "[DONE]", C is never called and the
    // caller sees B's StreamingUnsupported, which it can tell apart from a combined failure.
    if (error.kind() == Kind::StreamingUnsupported) co_return std::unexpected(error);
    kLog.debug("Streamed ref failed before first chunk; trying next ref",
               {{"model", model}, {"error", error.to_string()}});
    failures.add_error(error);
  }
  co_return std::unexpected(failures.error());
}

}  // namespace

boost::asio::awaitable<ExecutionOutcome> FallbackExecutor::execute(
    const config::schema::RuleAction& action, std::shared_ptr<models::ModelCaller> caller,
    models::UpstreamBody body) const {
  return run(check_strategy(RoutingStrategy::Fallback, action), model_order(action),
             std::move(caller), std::move(body), timeout_ms_);
}

boost::asio::awaitable<models::StreamedOutcome> FallbackExecutor::execute_stream(
    const config::schema::RuleAction& action, std::shared_ptr<models::ModelCaller> caller,
    models::UpstreamBody body) const {
  return run_stream(check_strategy(RoutingStrategy::Fallback, action), model_order(action),
                    std::move(caller), std::move(body), timeout_ms_);
}

}  // namespace plovrek::routing::strategies::fallback
