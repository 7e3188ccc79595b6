/*
 * Turns failures into the statuses, messages and metric labels of the chat route. For a failed
 * model call, failure_answer picks a status and envelope from the upstream's details when the
 * error has them and from the error kind otherwise, and model_failure_response renders that pair.
 * mid_stream_failure gives an envelope alone, since a stream that has begun can no longer change
 * its status. The HTTP answers built here end in error_response, which gets a body from error_json
 * even when the envelope cannot be built.
 */
#include "server/routes/chat_completions/errors.hpp"

#include <fmt/format.h>

#include "metrics/collectors.hpp"
#include "server/http/header_values.hpp"
#include "utils/json/write.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

using chat::ErrorResponse;
using models::UpstreamCallError;
using Cause = models::UpstreamFailure::Cause;

// Texts a failure before the first chunk and one after it share.
constexpr std::string_view kTimedOut = "Model '{}' timed out";

// The status and envelope of an upstream answer outside 2xx.
std::pair<unsigned, ErrorResponse> status_failure(const models::UpstreamFailure& told) {
  const unsigned status = told.status;
  const std::string& model = told.model;
  switch (status) {
    // These keep the upstream's status and its message if it gave one; a 422 without a message
    // stays a 422, with a text naming the model and the status.
    case 400:
    case 413:
    case 422:
      // The request itself was refused: the client can mend it.
      return {status, ErrorResponse::invalid_request(told.message.value_or(fmt::format(
                          "Model '{}' refused the request with status {}", model, status)))};
    // The refused credentials are plovrek's and not the client's, so the client gets a 502; a 401
    // would tell it to mend its own key.
    case 401:
    case 403:
      return {502, ErrorResponse::upstream_auth_error(fmt::format(
                       "The provider of model '{}' refused plovrek's credentials (status {})",
                       model, status))};
    case 429:
      return {429, ErrorResponse::rate_limit_exceeded(
                       fmt::format("Model '{}' is rate limited by its provider", model))};
    // Any other status becomes a 502 with the original number kept in the text, so an upstream 503
    // is still recognizable in the message.
    default:
      return {502, ErrorResponse::upstream_error(fmt::format(
                       "Model '{}' failed: its upstream answered status {}", model, status))};
  }
}

// The order decides the answer: an exceeded context length gives a 400 whatever cause is recorded,
// then the upstream's cause is used, and the error kind comes last.
std::pair<unsigned, ErrorResponse> failure_answer(const UpstreamCallError& error,
                                                  std::string_view routed_model) {
  using Kind = UpstreamCallError::Kind;
  const auto& told = error.upstream();
  // An empty model name counts as absent, so the message names the routed model instead.
  const std::string model = told && !told->model.empty() ? told->model : std::string(routed_model);
  if (error.kind() == Kind::ContextLengthExceeded) {
    std::string message = "Request exceeds the model's maximum context length";
    if (told && told->message) message += ": " + *told->message;
    return {400, ErrorResponse::context_length_exceeded(std::move(message))};
  }
  if (told) {
    switch (told->cause) {
      case Cause::Status:
        return status_failure(*told);
      case Cause::Unreachable:
        return {502, ErrorResponse::upstream_error(fmt::format(
                         "Model '{}' failed: its upstream could not be reached", model))};
      case Cause::NotCompletion:
        return {502,
                ErrorResponse::upstream_error(fmt::format(
                    "Model '{}' failed: its upstream's answer was not a chat completion", model))};
      case Cause::Timeout:
        return {504, ErrorResponse::upstream_timeout(fmt::format(kTimedOut, model))};
    }
  }
  // Without upstream details only the kind is left to go by: a timeout is still a 504, and a
  // failed call or a model not found is a 502.
  switch (error.kind()) {
    case Kind::Timeout:
      return {504, ErrorResponse::upstream_timeout(fmt::format(kTimedOut, model))};
    case Kind::ModelNotFound:
    case Kind::ModelCallFailed:
      return {502, ErrorResponse::upstream_error(fmt::format("Model '{}' call failed", model))};
    default:
      // A strategy or a model that plovrek's own configuration cannot serve.
      return {500, ErrorResponse::internal_error("Model call failed: " + error.to_string())};
  }
}

}  // namespace

nlohmann::json error_json(const chat::ErrorResponse& error) {
  auto value = error.to_value();
  if (value) return std::move(*value);
  // Built from literals and not from another ErrorResponse, so it does not depend on the
  // conversion that has just failed.
  return {{"error",
           {{"message", "An internal error occurred"},
            {"type", "internal_error"},
            {"code", "internal_error"}}}};
}

http::Response error_response(unsigned status, const chat::ErrorResponse& error) {
  return http::Response::json(status, utils::json::to_text(error_json(error)));
}

http::Response invalid_request_response(unsigned status, std::string message) {
  return error_response(status, chat::ErrorResponse::invalid_request(std::move(message)));
}

void track_error(const AppState& state, std::string_view user_id, std::string_view error_type) {
  plovrek::metrics::collectors::increment_errors_total(error_type, user_id);
  // The metric above is counted even when there is no usage store to hold the user's record.
  if (state.usage_store) state.usage_store->record_error(user_id, error_type);
}

http::Response model_failure_response(const UpstreamCallError& error,
                                      std::string_view routed_model) {
  auto [status, envelope] = failure_answer(error, routed_model);
  http::Response response = error_response(status, envelope);
  const auto& told = error.upstream();
  // The value comes from the upstream, so it is checked before it becomes a header; an invalid one
  // is dropped and the 429 goes out without it.
  if (status == 429 && told && told->retry_after &&
      http::is_valid_header_value(*told->retry_after)) {
    response.headers.push_back({"retry-after", *told->retry_after});
  }
  return response;
}

chat::ErrorResponse mid_stream_failure(const UpstreamCallError& error, std::string_view model) {
  const auto& told = error.upstream();
  // A timeout can show in the error's kind or in the upstream's cause, and either one is enough.
  if (error.kind() == UpstreamCallError::Kind::Timeout || (told && told->cause == Cause::Timeout)) {
    return ErrorResponse::upstream_timeout(fmt::format(kTimedOut, model));
  }
  if (told && told->cause == Cause::NotCompletion) {
    // An empty message counts as none, so the client gets the general text below and not a blank
    // error.
    if (told->message && !told->message->empty()) {
      return ErrorResponse::upstream_error(*told->message);
    }
    return ErrorResponse::upstream_error(
        fmt::format("Model '{}' failed: its upstream reported an error", model));
  }
  // Errors that carry no upstream details end here too, unless their kind is a timeout.
  return ErrorResponse::upstream_error(
      fmt::format("Model '{}' failed: its upstream stream broke off", model));
}

// Maps kinds to a small set of labels, with http_error for the ones not listed: ModelCallFailed
// gives http_error, while ModelNotFound gives connection_error.
std::string_view failure_reason(models::UpstreamCallError::Kind kind) {
  using K = models::UpstreamCallError::Kind;
  switch (kind) {
    case K::ModelNotFound:
      return "connection_error";
    case K::Timeout:
      return "timeout";
    case K::ContextLengthExceeded:
      return "context_length";
    default:
      return "http_error";
  }
}

}  // namespace plovrek::server::routes::chat_completions
