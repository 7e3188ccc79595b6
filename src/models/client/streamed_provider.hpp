#pragma once

#include <string>

#include "models/sse/event_stream.hpp"

namespace plovrek::models::client {

// Passes every item through unchanged and counts the serving provider named by the first data
// event that names one, once per stream.
sse::SseEventStream record_streamed_provider(sse::SseEventStream stream, std::string model);

}  // namespace plovrek::models::client
