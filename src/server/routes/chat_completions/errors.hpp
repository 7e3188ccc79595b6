#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "chat/error_response.hpp"
#include "models/caller/upstream_call_error.hpp"
#include "server/app_state.hpp"
#include "server/http/response.hpp"

namespace plovrek::server::routes::chat_completions {

// The envelope as a JSON value, or the fixed internal-error envelope when it cannot be built.
nlohmann::json error_json(const chat::ErrorResponse& error);

// The error answer: the envelope written through a value, so its members are in key order.
http::Response error_response(unsigned status, const chat::ErrorResponse& error);

// An invalid-request answer (no code) with the given message.
http::Response invalid_request_response(unsigned status, std::string message);

// Counts a failed request under its error type: the metric first, then the user's usage record.
void track_error(const AppState& state, std::string_view user_id, std::string_view error_type);

// The answer to a failed model call: the status a client can act on, the envelope with a short
// message naming the model (never the endpoint or the upstream's raw body), and on a 429 the
// upstream's retry-after. `routed_model` is named when the error names no model.
http::Response model_failure_response(const models::UpstreamCallError& error,
                                      std::string_view routed_model);

// The error event that ends a stream which failed after its first chunk, worded as the answer
// to the same failure before it: a time-out (an idle cut included) is `upstream_timeout`, an
// error the upstream reported inside its stream (UpstreamFailure::Cause::NotCompletion) gives
// its own message, and any other failure broke the stream off; both `upstream_error`. `model`
// is the configured model that was answering.
chat::ErrorResponse mid_stream_failure(const models::UpstreamCallError& error,
                                       std::string_view model);

// The reason label of a failed model call in the model-request error metric.
std::string_view failure_reason(models::UpstreamCallError::Kind kind);

}  // namespace plovrek::server::routes::chat_completions
