#pragma once

#include <expected>
#include <string>

#include "models/sse/event.hpp"
#include "models/sse/event_stream.hpp"
#include "routing/strategies/execution_error.hpp"

namespace plovrek::routing::strategies {

// A model that is really streaming: its first data event, already taken off the stream, and the
// rest of the stream. Move-only; releasing it ends the upstream exchange.
struct StreamedExecution {
  models::sse::SseEvent first_event;
  std::string model;
  models::sse::SseEventStream stream;  // positioned after first_event
  double ttft_seconds = 0;             // from the start of this model's attempt to first_event
  bool was_fallback = false;
};

using StreamedOutcome = std::expected<StreamedExecution, StrategyExecutionError>;

}  // namespace plovrek::routing::strategies
