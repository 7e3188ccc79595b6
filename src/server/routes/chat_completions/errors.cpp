#include "server/routes/chat_completions/errors.hpp"

#include "metrics/collectors.hpp"
#include "utils/json/write.hpp"

namespace plovrek::server::routes::chat_completions {

nlohmann::json error_json(const chat::ErrorResponse& error) {
  auto value = error.to_value();
  if (value) return std::move(*value);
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
  metrics::collectors::increment_errors_total(error_type, user_id);
  if (state.usage_store) state.usage_store->record_error(user_id, error_type);
}

std::string_view failure_reason(models::StrategyExecutionError::Kind kind) {
  using K = models::StrategyExecutionError::Kind;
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
