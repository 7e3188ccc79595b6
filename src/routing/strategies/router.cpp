/*
 * Chooses an executor by a switch on the strategy: executor_for hands out the executor itself,
 * execute_stream the chosen strategy's streamed operation. In both switches Default breaks out to
 * the final return, so a value outside the enumeration also ends at the default executor.
 */
#include "routing/strategies/router.hpp"

#include <utility>

namespace plovrek::routing::strategies {
namespace {

boost::asio::awaitable<models::StreamedOutcome> refuse_parallel() {
  co_return std::unexpected(
      StrategyExecutionError::streaming_unsupported(std::string(kParallelStreamingText)));
}

}  // namespace

StrategyRouter::StrategyRouter(std::uint64_t timeout_ms)
    : parallel_(timeout_ms), fallback_(timeout_ms), default_(timeout_ms) {}

StrategyRouter StrategyRouter::from_defaults(const config::schema::ConfigDefaults& defaults) {
  return StrategyRouter(config::schema::request_timeout_ms(defaults));
}

const StrategyExecutor& StrategyRouter::executor_for(
    config::schema::RoutingStrategy strategy) const {
  switch (strategy) {
    case config::schema::RoutingStrategy::Parallel:
      return parallel_;
    case config::schema::RoutingStrategy::Fallback:
      return fallback_;
    case config::schema::RoutingStrategy::Default:
      break;
  }
  return default_;
}

boost::asio::awaitable<models::StreamedOutcome> StrategyRouter::execute_stream(
    const config::schema::RuleAction& action, std::shared_ptr<models::ModelCaller> caller,
    models::UpstreamBody body) const {
  switch (action.strategy) {
    case config::schema::RoutingStrategy::Parallel:
      // This function is not a coroutine, so the reference is dropped during the call itself, not
      // when the returned operation is awaited. The refusal takes no arguments and therefore keeps
      // nothing alive.
      caller.reset();
      return refuse_parallel();
    case config::schema::RoutingStrategy::Fallback:
      return fallback_.execute_stream(action, std::move(caller), std::move(body));
    case config::schema::RoutingStrategy::Default:
      break;
  }
  return default_.execute_stream(action, std::move(caller), std::move(body));
}

}  // namespace plovrek::routing::strategies
