#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chat/model_answer.hpp"
#include "models/caller/upstream_call_error.hpp"
#include "signals/models.hpp"
#include "signals/preference_classifier/result.hpp"

namespace plovrek::signals::preference_classifier {

// What one upstream answer holds: the first choice's message content (none when there is no
// string content) and the reported usage (none without a "usage" key).
struct AnswerContent {
  std::optional<std::string> content;
  std::optional<PreferenceUsage> usage;
};

// Reads a chat-completions answer body. Content only when `choices[0].message.content` is a
// string (an empty string counts); usage iff the key is present, each count the low 32 bits of a
// non-negative integer and 0 otherwise. A body that is not JSON is "Failed to parse LLM
// response: {}".
std::expected<AnswerContent, SignalEvaluationError> extract_content_and_usage(
    const chat::ModelAnswer& answer);
// The same of answer text, parsed here.
std::expected<AnswerContent, SignalEvaluationError> extract_content_and_usage(
    std::string_view body);

// The signal error for a caller error that is not retried.
SignalEvaluationError map_model_call_error(const models::UpstreamCallError& error);

// The text with the userinfo of every URL in it replaced by "***" (credentials in an endpoint URL
// never reach an error text or a log line).
std::string redact_urls_in_text(std::string_view text);

}  // namespace plovrek::signals::preference_classifier
