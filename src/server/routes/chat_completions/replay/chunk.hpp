#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/routes/chat_types/message.hpp"
#include "server/routes/chat_types/response.hpp"
#include "server/routes/chat_types/tool_call.hpp"

namespace plovrek::server::routes::chat_completions::replay {

// The server's own streaming records, written as compact JSON with members in declared order and
// absent optionals left out. They are never read back.

struct ToolCallDelta {
  std::uint32_t index = 0;
  std::string id;
  std::string type;
  chat_types::ToolCallFunction function;

  void write_to(std::string& out) const;
};

struct ChatCompletionDelta {
  std::optional<chat_types::MessageRole> role;
  std::optional<std::string> content;
  // A present empty list is written as [].
  std::optional<std::vector<ToolCallDelta>> tool_calls;

  void write_to(std::string& out) const;
};

struct ChatCompletionChunkChoice {
  std::uint32_t index = 0;
  ChatCompletionDelta delta;
  std::optional<chat_types::FinishReason> finish_reason;

  void write_to(std::string& out) const;
};

struct ChatCompletionChunk {
  std::string id;
  std::string object = "chat.completion.chunk";
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChunkChoice> choices;
  // Present only on the closing usage chunk a client asked for with include_usage.
  std::optional<nlohmann::json> usage{};

  void write_to(std::string& out) const;
  std::string to_text() const;
};

}  // namespace plovrek::server::routes::chat_completions::replay
