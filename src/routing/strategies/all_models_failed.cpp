/*
 * Folds the failures of several attempts into one error. The add calls share a flag, the list of
 * texts and the upstream details of the latest failure and latest time-out; error() only reads
 * them. Callers add failures in model order, since a later one replaces the details of an earlier
 * one.
 */
#include "routing/strategies/all_models_failed.hpp"

#include <fmt/format.h>

#include <utility>

#include "routing/strategies/per_call_timeout.hpp"

namespace plovrek::routing::strategies {

void AllModelsFailed::add_timeout(std::string_view model, std::string text) {
  all_context_length_ = false;
  texts_.push_back(std::move(text));
  last_ = timed_out(model);
  timeout_ = last_;
}

void AllModelsFailed::add_error(const models::UpstreamCallError& error) {
  if (error.kind() != models::UpstreamCallError::Kind::ContextLengthExceeded) {
    all_context_length_ = false;
  }
  texts_.push_back(error.to_string());
  last_ = error.upstream();
  if (last_ && last_->cause == models::UpstreamFailure::Cause::Timeout) timeout_ = last_;
}

void AllModelsFailed::add_silent() {
  all_context_length_ = false;
  // Drops the previous model's details, so they are not told as if they were the last failure's; a
  // recorded time-out stays and still wins in error().
  last_.reset();
}

StrategyExecutionError AllModelsFailed::error() const {
  std::string message = texts_.empty()
                            ? std::string("All models failed")
                            : fmt::format("All models failed: {}", fmt::join(texts_, "; "));
  // The flag starts true, so without the check on texts_ an object that recorded nothing would
  // report a context-length error.
  auto error = all_context_length_ && !texts_.empty()
                   ? StrategyExecutionError::context_length_exceeded(std::move(message))
                   : StrategyExecutionError::model_call_failed(std::move(message));
  if (const auto& told = timeout_ ? timeout_ : last_) {
    return std::move(error).with_upstream(*told);
  }
  return error;
}

}  // namespace plovrek::routing::strategies
