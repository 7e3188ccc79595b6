#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing/strategies/strategy_execution_error.hpp"

namespace plovrek::routing::strategies {

// The failures of a strategy that tried several models, in model order, and the one error they
// make: "All models failed: " and the texts joined with "; ", a context-length error only when
// every failure was a context-length rejection. What the client is told is the last failure's,
// or a time-out's when any call timed out.
class AllModelsFailed {
 public:
  // A deadline that passed for `model`: its bare text.
  void add_timeout(std::string_view model, std::string text);
  // An error of the caller: its display text.
  void add_error(const models::UpstreamCallError& error);
  // A failure without a text (an attempt that ended abnormally).
  void add_silent();

  StrategyExecutionError error() const;

 private:
  std::vector<std::string> texts_;
  bool all_context_length_ = true;
  std::optional<models::UpstreamFailure> last_;
  std::optional<models::UpstreamFailure> timeout_;
};

}  // namespace plovrek::routing::strategies
