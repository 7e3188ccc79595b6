/*
 * Builds API error envelopes and encodes them. The factories pair a caller's message with a fixed
 * type and code; write_to and to_text then give the envelope as text, and to_value gives it as a
 * JSON value. Both encodings leave an unset code out instead of writing null.
 */
#include "chat/error_response.hpp"

#include <utility>

#include "utils/json/write.hpp"

namespace plovrek::chat {

ErrorResponse ErrorResponse::internal_error(std::string message) {
  return {{std::move(message), "internal_error", "internal_error"}};
}

// The one factory without a code, so its envelope holds just message and type.
ErrorResponse ErrorResponse::invalid_request(std::string message) {
  return {{std::move(message), "invalid_request_error", std::nullopt}};
}

ErrorResponse ErrorResponse::insufficient_quota(std::string message) {
  return {{std::move(message), "insufficient_quota", "insufficient_quota"}};
}

// Shares its type with invalid_request; a client tells the two apart by the code.
ErrorResponse ErrorResponse::context_length_exceeded(std::string message) {
  return {{std::move(message), "invalid_request_error", "context_length_exceeded"}};
}

ErrorResponse ErrorResponse::upstream_error(std::string message) {
  return {{std::move(message), "upstream_error", "upstream_error"}};
}

ErrorResponse ErrorResponse::upstream_auth_error(std::string message) {
  return {{std::move(message), "upstream_auth_error", "upstream_auth_error"}};
}

ErrorResponse ErrorResponse::upstream_timeout(std::string message) {
  return {{std::move(message), "upstream_timeout", "upstream_timeout"}};
}

ErrorResponse ErrorResponse::rate_limit_exceeded(std::string message) {
  return {{std::move(message), "rate_limit_exceeded", "rate_limit_exceeded"}};
}

// Appends to `out` and keeps what is there, so the envelope can follow text already written.
void ErrorResponse::write_to(std::string& out) const {
  out.append("{\"error\":{\"message\":");
  utils::json::write_string(error.message, out);
  out.append(",\"type\":");
  utils::json::write_string(error.type, out);
  if (error.code) {
    out.append(",\"code\":");
    utils::json::write_string(*error.code, out);
  }
  out.append("}}");
}

std::string ErrorResponse::to_text() const {
  std::string out;
  write_to(out);
  return out;
}

// The JSON object sorts its keys, so the order of the assignments has no effect on the output.
std::expected<nlohmann::json, std::string> ErrorResponse::to_value() const {
  nlohmann::json details = nlohmann::json::object();
  details["message"] = error.message;
  details["type"] = error.type;
  if (error.code) details["code"] = *error.code;
  nlohmann::json envelope = nlohmann::json::object();
  envelope["error"] = std::move(details);
  return envelope;
}

}  // namespace plovrek::chat
