#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "models/caller/streamed_execution.hpp"
#include "routing/strategies/strategy_executor.hpp"

namespace plovrek::routing::strategies::default_ {

// One call of the primary model under the per-call time-out.
class DefaultExecutor : public StrategyExecutor {
 public:
  explicit DefaultExecutor(std::uint64_t timeout_ms) : timeout_ms_(timeout_ms) {}

  std::uint64_t timeout_ms() const { return timeout_ms_; }

  // The primary model's answer; its error unchanged, or `Timeout` with the time-out text.
  boost::asio::awaitable<ExecutionOutcome> execute(const config::schema::RuleAction& action,
                                                   std::shared_ptr<models::ModelCaller> caller,
                                                   models::UpstreamBody body) const override;

  // The primary model's stream once its first data event has arrived within the time-out.
  boost::asio::awaitable<models::StreamedOutcome> execute_stream(
      const config::schema::RuleAction& action, std::shared_ptr<models::ModelCaller> caller,
      models::UpstreamBody body) const;

 private:
  std::uint64_t timeout_ms_;
};

}  // namespace plovrek::routing::strategies::default_
