#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "models/sse/event.hpp"
#include "usage/token_usage.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

// What the forwarding task learns from the data chunks of one stream.
struct StreamTally {
  std::optional<plovrek::usage::TokenUsage> usage;  // the last valid usage report
  bool malformed_usage = false;
  bool prompt_missing = false;
  std::uint64_t forwarded_bytes = 0;  // answer text bytes seen in the deltas
};

// What a data chunk is to the stream that carries it.
enum class ChunkKind : std::uint8_t {
  Answer,     // a piece of the answer, or data that is not JSON
  UsageOnly,  // a usage object beside no choices
  Error,      // an error report of the upstream (see routing::strategies::find_streamed_error)
};

// Counts the delta text of one data chunk and takes its usage report, from the event's own
// parse, and says what the chunk is. An error report counts nothing. Data that is not JSON
// changes nothing.
ChunkKind inspect_streamed_chunk(const models::sse::SseEvent& event, StreamTally& tally,
                                 std::uint32_t prompt_estimate);

}  // namespace plovrek::server::routes::chat_completions::streaming
