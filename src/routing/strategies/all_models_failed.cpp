#include "routing/strategies/all_models_failed.hpp"

#include <fmt/format.h>

#include <utility>

namespace plovrek::routing::strategies {

void AllModelsFailed::add_timeout(std::string text) {
  all_context_length_ = false;
  texts_.push_back(std::move(text));
}

void AllModelsFailed::add_error(const models::StrategyExecutionError& error) {
  if (error.kind() != models::StrategyExecutionError::Kind::ContextLengthExceeded) {
    all_context_length_ = false;
  }
  texts_.push_back(error.to_string());
}

void AllModelsFailed::add_silent() { all_context_length_ = false; }

models::StrategyExecutionError AllModelsFailed::error() const {
  std::string message = texts_.empty()
                            ? std::string("All models failed")
                            : fmt::format("All models failed: {}", fmt::join(texts_, "; "));
  if (all_context_length_ && !texts_.empty()) {
    return models::StrategyExecutionError::context_length_exceeded(std::move(message));
  }
  return models::StrategyExecutionError::model_call_failed(std::move(message));
}

}  // namespace plovrek::routing::strategies
