#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/schema/defaults.hpp"
#include "models/caller/streamed_execution.hpp"
#include "routing/strategies/default.hpp"
#include "routing/strategies/fallback.hpp"
#include "routing/strategies/parallel.hpp"

namespace plovrek::routing::strategies {

// The text of a streamed execution asked of the parallel strategy.
inline constexpr std::string_view kParallelStreamingText =
    "parallel strategy does not support streamed execution";

// The three executors, all with the same per-call time-out. Built once, read-only afterwards.
class StrategyRouter {
 public:
  explicit StrategyRouter(std::uint64_t timeout_ms);
  // The time-out is `request_timeout_ms` of the defaults, else 30000.
  static StrategyRouter from_defaults(const config::schema::ConfigDefaults& defaults);

  const parallel::ParallelExecutor& parallel() const { return parallel_; }
  const fallback::FallbackExecutor& fallback() const { return fallback_; }
  const default_::DefaultExecutor& default_executor() const { return default_; }

  // The executor of a strategy.
  const StrategyExecutor& executor_for(config::schema::RoutingStrategy strategy) const;

  // The streamed execution of the action's strategy. `parallel` has none: it fails with
  // `StreamingUnsupported` at once, making no call and releasing the caller.
  boost::asio::awaitable<models::StreamedOutcome> execute_stream(
      const config::schema::RuleAction& action, std::shared_ptr<models::ModelCaller> caller,
      models::UpstreamBody body) const;

 private:
  parallel::ParallelExecutor parallel_;
  fallback::FallbackExecutor fallback_;
  default_::DefaultExecutor default_;
};

}  // namespace plovrek::routing::strategies
