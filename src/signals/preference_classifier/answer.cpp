/*
 * Turns a chat-completions answer into its text and token usage, and a failed model call into a
 * signal error. The text overload parses the body and hands it to the ModelAnswer overload, which
 * does the reading. There a field that is missing or of the wrong type leaves a gap in the answer,
 * while a body that did not parse is an error. The text of a failed call goes through the URL
 * redaction before it is put into a signal error.
 */
#include "signals/preference_classifier/answer.hpp"

#include <fmt/format.h>

#include "utils/json/parse.hpp"

namespace plovrek::signals::preference_classifier {
namespace {

using models::UpstreamCallError;

std::uint32_t token_count(const nlohmann::json& usage, const char* key) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  // Tested before the general integer check, which is true of unsigned numbers too: a value above
  // 2^63-1 read as int64 would come out negative and count as 0. The mask keeps the low 32 bits,
  // so 4294967297 becomes 1.
  if (it->is_number_unsigned()) {
    return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFFu);
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
  }
  return 0;
}

bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '\'' || c == '"' || c == '<' || c == '>' || c == '`';
}

}  // namespace

std::expected<AnswerContent, SignalEvaluationError> extract_content_and_usage(
    std::string_view body) {
  return extract_content_and_usage(chat::ModelAnswer::from_text(std::string(body)));
}

std::expected<AnswerContent, SignalEvaluationError> extract_content_and_usage(
    const chat::ModelAnswer& model_answer) {
  if (model_answer.value() == nullptr) {
    return std::unexpected(SignalEvaluationError::inference(
        fmt::format("Failed to parse LLM response: {}", model_answer.parse_error())));
  }
  AnswerContent answer;
  const nlohmann::json& value = *model_answer.value();
  if (!value.is_object()) return answer;
  if (auto choices = value.find("choices");
      choices != value.end() && choices->is_array() && !choices->empty()) {
    const auto& first = (*choices)[0];
    if (first.is_object()) {
      if (auto message = first.find("message"); message != first.end() && message->is_object()) {
        if (auto content = message->find("content");
            content != message->end() && content->is_string()) {
          answer.content = content->get<std::string>();
        }
      }
    }
  }
  // A `usage` that is null or otherwise not an object still counts as reported, with both counts
  // 0.
  if (auto usage = value.find("usage"); usage != value.end()) {
    answer.usage = PreferenceUsage{token_count(*usage, "prompt_tokens"),
                                   token_count(*usage, "completion_tokens")};
  }
  return answer;
}

SignalEvaluationError map_model_call_error(const models::UpstreamCallError& error) {
  const std::string text = redact_urls_in_text(error.text());
  switch (error.kind()) {
    case models::UpstreamCallError::Kind::ModelNotFound:
      return SignalEvaluationError::inference(fmt::format("Model '{}' not found", text));
    case models::UpstreamCallError::Kind::Timeout:
      return SignalEvaluationError::timeout(text);
    case models::UpstreamCallError::Kind::ModelCallFailed:
      return SignalEvaluationError::inference(
          fmt::format("External LLM API call failed: {}", text));
    case models::UpstreamCallError::Kind::InvalidStrategy:
      return SignalEvaluationError::inference("Invalid strategy for preference classification");
    case models::UpstreamCallError::Kind::StreamingUnsupported:
      return SignalEvaluationError::inference(
          fmt::format("Streaming unsupported for preference classification: {}", text));
    case models::UpstreamCallError::Kind::ContextLengthExceeded:
      return SignalEvaluationError::inference(fmt::format("Context length exceeded: {}", text));
  }
  return SignalEvaluationError::inference(text);
}

std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t scheme = text.find("://", from);
    if (scheme == std::string_view::npos) break;
    const std::size_t authority = scheme + 3;
    std::size_t end = authority;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    out.append(text.substr(from, authority - from));
    if (at != std::string_view::npos) {
      out.append("***");
      out.append(text.substr(authority + at, end - authority - at));
    } else {
      out.append(text.substr(authority, end - authority));
    }
    // The search resumes where this authority ended, so several URLs in one text are handled in
    // turn.
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace plovrek::signals::preference_classifier
