#pragma once

#include <optional>
#include <string_view>

#include "server/app_state.hpp"
#include "server/cost/pricing.hpp"

namespace plovrek::server::routes::chat_completions {

// The figures of one answered upstream call, buffered or streamed.
struct CallFigures {
  std::string_view user_id;
  std::string_view model;  // the answering model
  std::string_view decision_name;
  cost::TokenUsage usage;
  double routing_cost = 0;
  double seconds = 0;  // the call's duration
  // Charged per output token when set and tokens came back.
  std::optional<double> generation_seconds;
};

// Prices the call and counts it: cost, tokens, duration, time per token and savings metrics,
// and the user's usage record. Both roads account through here.
cost::RequestCost account_call(const AppState& state, const CallFigures& figures);

}  // namespace plovrek::server::routes::chat_completions
