#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "routing/strategies/strategy_executor.hpp"

namespace plovrek::routing::strategies::parallel {

// Every model at once, one task each, each call under the per-call time-out. The answer is that
// of the earliest model in order that succeeded once every model before it has failed; a faster
// later success waits for them. The winner's peers are aborted. No streamed form.
class ParallelExecutor : public StrategyExecutor {
 public:
  explicit ParallelExecutor(std::uint64_t timeout_ms) : timeout_ms_(timeout_ms) {}

  std::uint64_t timeout_ms() const { return timeout_ms_; }

  boost::asio::awaitable<ExecutionOutcome> execute(const config::schema::RuleAction& action,
                                                   std::shared_ptr<models::ModelCaller> caller,
                                                   models::UpstreamBody body) const override;

 private:
  std::uint64_t timeout_ms_;
};

}  // namespace plovrek::routing::strategies::parallel
