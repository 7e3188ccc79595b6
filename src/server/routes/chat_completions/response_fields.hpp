#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat/response.hpp"
#include "chat/tool_call.hpp"

// What the chat road reads of an upstream answer: its text, tool calls and finish reason.
namespace plovrek::server::routes::chat_completions {

// The answer text of any upstream shape; the whole JSON text when nothing better is there.
std::optional<std::string> extract_content_from_model_response(const nlohmann::json& answer);

struct ResponseFields {
  std::optional<std::string> content;
  std::optional<std::vector<chat::ToolCall>> tool_calls;
  chat::FinishReason finish_reason = chat::FinishReason::Stop;
};

ResponseFields extract_response_fields_from_model_response(const nlohmann::json& answer);

}  // namespace plovrek::server::routes::chat_completions
