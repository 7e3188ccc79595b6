#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/tool_call.hpp"

namespace plovrek::chat {

enum class MessageRole : std::uint8_t { System, User, Assistant, Tool, Developer };

// "system", "user", "assistant", "tool", "developer".
std::string_view role_name(MessageRole role);
std::optional<MessageRole> role_from_name(std::string_view name);

// One element of a content list. Only type "text" means something to the proxy; a text part
// carries its text in extra["text"].
struct ContentPart {
  std::string type;
  nlohmann::json extra = nlohmann::json::object();

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// A message's content: one text, or a list of parts in the client's order.
struct MessageContent {
  std::variant<std::string, std::vector<ContentPart>> value;

  static MessageContent text(std::string text) { return {std::move(text)}; }
  static MessageContent parts(std::vector<ContentPart> parts) { return {std::move(parts)}; }

  // The text, or the strings of the "text" parts joined with "\n"; absent when no part has one.
  std::optional<std::string> extract_text() const;
  // The size of extract_text()'s text, without making it.
  std::optional<std::size_t> text_size() const;

  std::expected<void, std::string> write_to(std::string& out) const;
  std::expected<nlohmann::json, std::string> to_value() const;

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

// One entry of a request's `messages`. Members other than the four named ones travel in `extra`
// and are written back after them, in key order.
struct ChatMessage {
  MessageRole role = MessageRole::User;
  std::optional<MessageContent> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  nlohmann::json extra = nlohmann::json::object();

  static std::expected<ChatMessage, std::string> from_value(nlohmann::json value);
  static std::expected<ChatMessage, std::string> from_text(std::string_view text);

  // Fails only when an `extra` is not an object.
  std::expected<void, std::string> write_to(std::string& out) const;
  std::expected<nlohmann::json, std::string> to_value() const;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

std::expected<void, std::string> write_messages(const std::vector<ChatMessage>& messages,
                                                std::string& out);
std::expected<nlohmann::json, std::string> messages_to_value(
    const std::vector<ChatMessage>& messages);

namespace detail {

template <class Source>
std::expected<MessageRole, std::string> decode_role(Source& source);
template <class Source>
std::expected<MessageContent, std::string> decode_content(Source& source);
template <class Source>
std::expected<ChatMessage, std::string> decode_message(Source& source);
template <class Source>
std::expected<std::vector<ChatMessage>, std::string> decode_messages(Source& source);

// Writes the members of `extra` after earlier members (each preceded by ","); fails when `extra`
// is neither an object nor null.
std::expected<void, std::string> write_flattened(const nlohmann::json& extra, std::string& out);
// Inserts the members of `extra` into `object`, with the same failure.
std::expected<void, std::string> insert_flattened(const nlohmann::json& extra,
                                                  nlohmann::json& object);

}  // namespace detail
}  // namespace plovrek::chat
