#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "models/caller/streamed_execution.hpp"
#include "routing/strategies/strategy_executor.hpp"

namespace plovrek::routing::strategies::fallback {

// The primary model, then each fallback model in turn, until one answers; each call under the
// per-call time-out.
class FallbackExecutor : public StrategyExecutor {
 public:
  explicit FallbackExecutor(std::uint64_t timeout_ms) : timeout_ms_(timeout_ms) {}

  std::uint64_t timeout_ms() const { return timeout_ms_; }

  // The first answer in model order, or "All models failed: " with every failure's text.
  boost::asio::awaitable<ExecutionOutcome> execute(const config::schema::RuleAction& action,
                                                   std::shared_ptr<models::ModelCaller> caller,
                                                   models::UpstreamBody body) const override;

  // The first model in order whose stream produces a data event within the time-out. A model
  // that cannot stream (`StreamingUnsupported`) ends the walk at once.
  boost::asio::awaitable<models::StreamedOutcome> execute_stream(
      const config::schema::RuleAction& action, std::shared_ptr<models::ModelCaller> caller,
      models::UpstreamBody body) const;

 private:
  std::uint64_t timeout_ms_;
};

}  // namespace plovrek::routing::strategies::fallback
