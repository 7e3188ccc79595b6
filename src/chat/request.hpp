#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.hpp"

namespace plovrek::chat {

// The body of POST /v1/chat/completions. Every top-level member other than the seven named ones
// travels whole in `extra` and is written back after them.
struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_completion_tokens;
  std::optional<bool> stream;
  nlohmann::json extra = nlohmann::json::object();

  // From a parsed body: members in key order, contents moved out of `value`; errors carry no
  // position.
  static std::expected<ChatCompletionRequest, std::string> from_value(nlohmann::json value);
  // From JSON text: members in document order, repeated keys refused; errors end in
  // " at line L column C".
  static std::expected<ChatCompletionRequest, std::string> from_text(std::string_view text);

  // Compact text, named members in declaration order then `extra` in key order. Fails only when
  // an `extra` is not an object ("can only flatten structs and maps (got ...)").
  std::expected<void, std::string> write_to(std::string& out) const;
  std::expected<std::string, std::string> to_text() const;
  // An object value: named and extra members together in key order.
  std::expected<nlohmann::json, std::string> to_value() const;

  friend bool operator==(const ChatCompletionRequest&, const ChatCompletionRequest&) = default;
};

}  // namespace plovrek::chat
