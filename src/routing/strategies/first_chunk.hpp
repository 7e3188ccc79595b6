#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/caller/model_caller.hpp"
#include "models/caller/upstream_call_error.hpp"
#include "models/sse/event.hpp"
#include "models/sse/event_stream.hpp"

namespace plovrek::routing::strategies {

// Texts of a streamed attempt that failed before its first data event (format strings: the
// model name, then the message or the time-out).
inline constexpr std::string_view kStreamEndedBeforeFirstChunk =
    "model '{}' stream ended before first chunk";
inline constexpr std::string_view kEmptyStreamText =
    "model '{}' returned an empty stream; serving via buffered replay";
inline constexpr std::string_view kStreamedErrorText = "model '{}' returned streamed error: {}";
inline constexpr std::string_view kNoChunkWithinText =
    "Streamed call to '{}' produced no chunk within {}ms";
// The message of an error event that carries none of its own.
inline constexpr std::string_view kUpstreamErrorText = "upstream error";

// A stream that is really answering: its first data event and the rest.
struct FirstChunk {
  models::sse::SseEvent first_event;
  models::sse::SseEventStream stream;
};
using FirstChunkOutcome = std::expected<FirstChunk, models::UpstreamCallError>;

// A data event that reports an upstream failure: a JSON value with a non-null `error` and no
// non-empty `choices`. Anything else is an ordinary chunk (none). Uses the event's own parse.
struct StreamedError {
  std::optional<std::string> message;  // its `error.message` when that is a string
};
std::optional<StreamedError> find_streamed_error(const models::sse::SseEvent& event);

// The message of such an event: the upstream's own, else "upstream error".
std::optional<std::string> extract_streamed_error(const models::sse::SseEvent& event);

// Opens the model's stream and reads it up to its first data event; comments before it are
// dropped. A stream that fails is released, which ends its exchange.
boost::asio::awaitable<FirstChunkOutcome> open_stream_until_first_chunk(
    const std::string& model, const models::UpstreamBody& body, models::ModelCaller& caller);

// "Streamed call to '{}' produced no chunk within {}ms".
std::string no_chunk_text(std::string_view model, std::uint64_t timeout_ms);

// open_stream_until_first_chunk under the per-call time-out, which covers opening and reading up
// to the first data event; empty when the deadline passed first (the attempt is then abandoned).
boost::asio::awaitable<std::optional<FirstChunkOutcome>> first_chunk_with_timeout(
    const std::string& model, const models::UpstreamBody& body, models::ModelCaller& caller,
    std::uint64_t timeout_ms);

}  // namespace plovrek::routing::strategies
