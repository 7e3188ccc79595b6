#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/app_state.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

// What the forwarding task needs once the handler has returned; owned by the task.
struct StreamAccountingContext {
  // Shared with the route: the stream reads the state it was routed with.
  std::shared_ptr<const AppState> state;
  std::string request_id;
  std::string user_id;
  std::string decision_name;
  std::string model;                                     // the answering model
  std::chrono::steady_clock::time_point started_at;      // just before the stream was opened
  std::chrono::steady_clock::time_point first_chunk_at;  // when the first event was in hand
  double routing_cost = 0;
  std::uint32_t prompt_token_estimate = 0;
  // The routed request asked for the usage chunk itself (stream_options.include_usage true).
  bool include_usage = false;
};

}  // namespace plovrek::server::routes::chat_completions::streaming
