#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.hpp"

namespace plovrek::server::routes::chat_completions {

using chat::ChatMessage;

// "chatcmpl-{seconds hex}-{counter hex}" with a process-wide counter starting at 0.
std::string generate_request_id();

// System and developer texts in order, then the last user text, joined by blank lines.
std::string extract_text_content(std::span<const ChatMessage> messages);
// The last user message that has text.
std::optional<std::string> extract_follow_up_message(std::span<const ChatMessage> messages);

// The text unchanged when it has at most `max_chars` characters; else its head and tail around
// "\n[...]\n" (or only the tail for limits of 14 and below), exactly `max_chars` characters.
std::string elide_middle_chars(std::string_view text, std::size_t max_chars);

struct PreferenceTurn {
  std::string_view label;  // "user" or "assistant"
  std::size_t index;
  std::string text;
};

// Appends user and assistant turns with text from the slice, newest first, while turns remain.
void take_preference_turns(std::span<const ChatMessage> slice, std::size_t base,
                           std::size_t& remaining, std::vector<PreferenceTurn>& turns);

// A bounded excerpt of the conversation around the last user message for the preference
// classifier; absent without a user message.
std::optional<std::string> extract_preference_context(std::span<const ChatMessage> messages);

}  // namespace plovrek::server::routes::chat_completions
