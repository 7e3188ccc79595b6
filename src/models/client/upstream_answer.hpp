#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace plovrek::models::client {

// Whether an answer is an upstream rejection for exceeding the context length: status 400 and
// "maximum context length" / "context_length_exceeded" in the error text, message or code.
bool is_context_length_error(std::uint16_t status, std::string_view text);

// The non-empty `provider` text of a body that is one JSON object (strictly: the whole body, a
// repeated `provider` member gives none), else none. The caller reads the body it has parsed
// with serving_provider_of; this entry from bytes is the tests' and the fuzz target's.
std::optional<std::string> extract_serving_provider(std::string_view body);
// The same of a parsed body; `provider_repeated` tells that its text gave `provider` twice.
std::optional<std::string> serving_provider_of(const nlohmann::json& body, bool provider_repeated);
// Whether a text may be a JSON object: its first byte after white space opens one.
bool may_be_object(std::string_view text);

// Whether answers of this backend are inspected for a serving provider: no provider name, a blank
// one, or "openrouter" in any case.
bool backend_reports_serving_provider(const std::optional<std::string>& provider);

// A success status whose body is a JSON object with a non-null `error` and no non-empty
// `choices` array: the upstream failed but said 2xx. The caller asks is_error_answer_value of
// the body it has parsed; this entry from bytes is the tests' and the fuzz target's.
bool is_error_answer(std::string_view body);
bool is_error_answer_value(const nlohmann::json& body);

// The `error.message` text of a body that is an OpenAI error object ({"error": {"message": ...}}).
std::optional<std::string> upstream_error_message(std::string_view body);

// A retry-after header worth passing on: 1 to 128 characters of visible ASCII and spaces.
std::optional<std::string> passable_retry_after(std::optional<std::string_view> header);

// "400 Bad Request": the code and its standard reason phrase (never the upstream's own phrase).
std::string status_display(unsigned status);

// The body as text with invalid UTF-8 replaced by U+FFFD, cut after `max_chars` characters.
std::string lossy_text(std::string_view body);
// How many characters of an upstream error body, or of its error message, an error text quotes.
inline constexpr std::size_t kErrorBodyChars = 2000;
std::string shortened_text(std::string_view text, std::size_t max_chars, bool mark_truncation);

}  // namespace plovrek::models::client
