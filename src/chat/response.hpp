#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.hpp"
#include "chat/tool_call.hpp"

namespace plovrek::chat {

enum class FinishReason : std::uint8_t { Stop, Length, ContentFilter, FunctionCall, ToolCalls };

// "stop", "length", "content_filter", "function_call", "tool_calls".
std::string_view finish_reason_name(FinishReason reason);
// Appends the reason as a JSON string.
void write_finish_reason(FinishReason reason, std::string& out);
nlohmann::json finish_reason_to_value(FinishReason reason);

struct ResponseMessage {
  MessageRole role = MessageRole::Assistant;
  std::optional<MessageContent> content;
  std::optional<std::vector<ToolCall>> tool_calls;
};

struct ChatChoice {
  std::uint32_t index = 0;
  ResponseMessage message;
  FinishReason finish_reason = FinishReason::Stop;
  // Carried through untouched; a present null is written as null.
  std::optional<nlohmann::json> logprobs;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};

// A buffered answer. Written only, through a value: members come out in key order at every
// level, and absent optional members are left out.
struct ChatCompletionResponse {
  std::string id;
  std::string object = "chat.completion";
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatChoice> choices;
  Usage usage;
  std::optional<std::string> service_tier;

  std::expected<nlohmann::json, std::string> to_value() const;
};

}  // namespace plovrek::chat
