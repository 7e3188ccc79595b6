#pragma once

#include <string>

#include "chat/model_answer.hpp"

namespace plovrek::routing::strategies {

// A successful buffered execution.
struct StrategyExecutionResult {
  std::string model;          // the model that answered
  chat::ModelAnswer answer;   // its answer as the caller returned it
  bool was_fallback = false;  // the answering model is not the first of the action's order
  // The answering model's own call, not the failed attempts or waits before it.
  double attempt_seconds = 0;
};

}  // namespace plovrek::routing::strategies
