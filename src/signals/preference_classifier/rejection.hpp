#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

// Whether a provider's model-call failure says it refused an optional request parameter. Pure
// functions of the failure's text, which carries the provider's answer body, so both a JSON error
// object and a plain-text error are inspected.
namespace plovrek::signals::preference_classifier {

// The text mentions "temperature" together with "unsupported value" / "unsupported_value".
bool should_retry_without_temperature(std::string_view message);

// The text refuses "response_format" (a JSON schema, structured output).
bool should_retry_without_response_format(std::string_view message);

// The JSON value between the first "[" or "{" and the last "]" or "}", when that slice parses.
std::optional<nlohmann::json> parse_json_body(std::string_view text);

// Some occurrence of `keyword` in `text` has a rejection phrase within 60 bytes on either side
// (the window widened to whole UTF-8 characters).
bool rejection_near(std::string_view text, std::string_view keyword);

// `lower` (already lower-cased) mentions structured output outside a quoted JSON token, or with a
// rejection phrase nearby.
bool text_rejects_structured_output(std::string_view lower);

// A message-like string anywhere in `value` (to depth 7) rejects structured output.
bool json_rejects_structured_output(const nlohmann::json& value, std::size_t depth);

}  // namespace plovrek::signals::preference_classifier
