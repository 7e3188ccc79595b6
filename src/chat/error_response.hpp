#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace plovrek::chat {

struct ErrorDetails {
  std::string message;
  std::string type;
  std::optional<std::string> code;
};

// The API error envelope {"error": {...}}. As a value (HTTP error bodies) its members come out as
// code, message, type; as text (a stream's error event) as message, type, code.
struct ErrorResponse {
  ErrorDetails error;

  static ErrorResponse internal_error(std::string message);
  static ErrorResponse invalid_request(std::string message);
  static ErrorResponse insufficient_quota(std::string message);
  static ErrorResponse context_length_exceeded(std::string message);
  // What a failed upstream call tells the client; the type is the code.
  static ErrorResponse upstream_error(std::string message);
  static ErrorResponse upstream_auth_error(std::string message);
  static ErrorResponse upstream_timeout(std::string message);
  static ErrorResponse rate_limit_exceeded(std::string message);

  void write_to(std::string& out) const;
  std::string to_text() const;
  std::expected<nlohmann::json, std::string> to_value() const;
};

// The body sent when an error envelope itself cannot be encoded.
inline constexpr std::string_view kFallbackErrorBody =
    R"({"error":{"code":"internal_error","message":"An internal error occurred","type":"internal_error"}})";
inline constexpr std::string_view kFallbackErrorMessage = "An internal error occurred";

}  // namespace plovrek::chat
