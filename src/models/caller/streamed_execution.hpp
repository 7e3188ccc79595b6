#pragma once

#include <expected>
#include <string>

#include "models/caller/upstream_call_error.hpp"
#include "models/sse/event.hpp"
#include "models/sse/event_stream.hpp"

namespace plovrek::models {

// A model that is really streaming: its first data event, already taken off the stream, and the
// rest of the stream. Move-only; releasing it ends the upstream exchange.
struct StreamedExecution {
  models::sse::SseEvent first_event;
  std::string model;
  models::sse::SseEventStream stream;  // positioned after first_event
  double ttft_seconds = 0;             // from the start of this model's attempt to first_event
  bool was_fallback = false;
};

using StreamedOutcome = std::expected<StreamedExecution, UpstreamCallError>;

}  // namespace plovrek::models
