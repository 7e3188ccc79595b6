/*
 * Makes a single attempt at the action's primary model, buffered or streamed, and maps its three
 * endings (deadline passed, error, answer) to one outcome. The public methods are plain functions:
 * they check the strategy, copy what they need out of the action and return a coroutine that does
 * the work when awaited. A wrong strategy therefore surfaces as the awaited result, before any
 * call is made.
 */
#include "routing/strategies/default.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "routing/strategies/action_models.hpp"
#include "routing/strategies/first_chunk.hpp"
#include "routing/strategies/per_call_timeout.hpp"

namespace plovrek::routing::strategies::default_ {
namespace {

using config::schema::RoutingStrategy;

// Parameters are taken by value because the coroutine starts only when awaited, when the action
// given to execute may be gone. A reference parameter here could dangle.
boost::asio::awaitable<ExecutionOutcome> run(std::optional<StrategyExecutionError> refusal,
                                             std::string model,
                                             std::shared_ptr<models::ModelCaller> caller,
                                             models::UpstreamBody body, std::uint64_t timeout_ms) {
  if (refusal) co_return std::unexpected(std::move(*refusal));
  TimedCall timed = co_await call_with_timeout(*caller, model, std::move(body), timeout_ms);
  // Two layers: an empty outcome means the deadline passed, while a filled one holds either the
  // caller's error or the answer. This test must come first, since the next one dereferences the
  // outcome.
  if (!timed.outcome) {
    co_return std::unexpected(
        models::UpstreamCallError::timeout(call_timeout_text(model, timeout_ms))
            .with_upstream(timed_out(model)));
  }
  if (!timed.outcome->has_value()) co_return std::unexpected(std::move(timed.outcome->error()));
  co_return StrategyExecutionResult{std::move(model), std::move(**timed.outcome), false,
                                    timed.seconds};
}

boost::asio::awaitable<models::StreamedOutcome> run_stream(
    std::optional<StrategyExecutionError> refusal, std::string model,
    std::shared_ptr<models::ModelCaller> caller, models::UpstreamBody body,
    std::uint64_t timeout_ms) {
  if (refusal) co_return std::unexpected(std::move(*refusal));
  // Taken before the stream is opened, so the reported seconds cover opening it and waiting for
  // the first data event, but not the rest of the stream.
  const auto start = std::chrono::steady_clock::now();
  auto first = co_await first_chunk_with_timeout(model, body, *caller, timeout_ms);
  if (!first) {
    co_return std::unexpected(models::UpstreamCallError::timeout(no_chunk_text(model, timeout_ms))
                                  .with_upstream(timed_out(model)));
  }
  if (!first->has_value()) co_return std::unexpected(std::move(first->error()));
  // Refers into `first`, so its parts are moved out before this coroutine ends.
  FirstChunk& chunk = **first;
  co_return models::StreamedExecution{std::move(chunk.first_event), std::move(model),
                                      std::move(chunk.stream), seconds_since(start), false};
}

}  // namespace

boost::asio::awaitable<ExecutionOutcome> DefaultExecutor::execute(
    const config::schema::RuleAction& action, std::shared_ptr<models::ModelCaller> caller,
    models::UpstreamBody body) const {
  return run(check_strategy(RoutingStrategy::Default, action), action.primary_model,
             std::move(caller), std::move(body), timeout_ms_);
}

boost::asio::awaitable<models::StreamedOutcome> DefaultExecutor::execute_stream(
    const config::schema::RuleAction& action, std::shared_ptr<models::ModelCaller> caller,
    models::UpstreamBody body) const {
  return run_stream(check_strategy(RoutingStrategy::Default, action), action.primary_model,
                    std::move(caller), std::move(body), timeout_ms_);
}

}  // namespace plovrek::routing::strategies::default_
