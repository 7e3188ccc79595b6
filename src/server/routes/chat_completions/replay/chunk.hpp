#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat/message.hpp"

namespace plovrek::server::routes::chat_completions::replay {

// The server's own streaming records, written as compact JSON with members in declared order and
// absent optionals left out. They are never read back.

// One tool call of the message, whole: its index in the message's list, then the call's own
// members as given (an `index` of its own left out), so that ids, types and arguments pass as
// the answer holds them.
struct ToolCallDelta {
  std::uint32_t index = 0;
  nlohmann::json call;  // an object

  void write_to(std::string& out) const;
};

struct ChatCompletionDelta {
  std::optional<chat::MessageRole> role;
  std::optional<std::string> content;
  std::optional<std::string> refusal;
  // A present empty list is written as [].
  std::optional<std::vector<ToolCallDelta>> tool_calls;

  void write_to(std::string& out) const;
};

struct ChatCompletionChunkChoice {
  std::uint32_t index = 0;
  ChatCompletionDelta delta{};
  // The log probabilities of the delta's content, written as given.
  std::optional<nlohmann::json> logprobs{};
  // The finish reason as the answer gives it, written as given.
  std::optional<nlohmann::json> finish_reason{};

  void write_to(std::string& out) const;
};

struct ChatCompletionChunk {
  std::string id;
  std::string object = "chat.completion.chunk";
  std::uint64_t created = 0;
  std::string model;
  // The answer's own members that a streamed answer repeats on every chunk, written as given.
  std::optional<nlohmann::json> service_tier{};
  std::optional<nlohmann::json> system_fingerprint{};
  std::vector<ChatCompletionChunkChoice> choices{};
  // Present only on the closing usage chunk a client asked for with include_usage.
  std::optional<nlohmann::json> usage{};

  void write_to(std::string& out) const;
  std::string to_text() const;
};

}  // namespace plovrek::server::routes::chat_completions::replay
