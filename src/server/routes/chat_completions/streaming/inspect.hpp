#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "models/sse/event.hpp"
#include "usage/token_usage.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

// What the forwarding task learns from the data chunks of one stream.
struct StreamTally {
  std::optional<usage::TokenUsage> usage;  // the last valid usage report
  bool malformed_usage = false;
  bool prompt_missing = false;
  std::uint64_t forwarded_bytes = 0;  // answer text bytes seen in the deltas
};

// Counts the delta text of one data chunk and takes its usage report, from the event's own
// parse. True for a usage-only chunk (a usage object beside no choices). Data that is not JSON
// changes nothing.
bool inspect_streamed_chunk(const models::sse::SseEvent& event, StreamTally& tally,
                            std::uint32_t prompt_estimate);

}  // namespace plovrek::server::routes::chat_completions::streaming
