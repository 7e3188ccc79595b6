#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>

#include "chat/message.hpp"

// Token estimates without a tokenizer: a quarter of a token per byte of UTF-8 text.
namespace plovrek::chat {

// One estimate term: ceil(bytes x 0.25) in single precision, saturated to the u32 range.
std::uint32_t estimate_text_tokens(std::size_t bytes);

// 4, plus a term over the message's text, plus one term per tool call over its name and
// arguments.
std::uint64_t estimate_message_tokens(const chat::ChatMessage& message);

// A list of messages: the sum of its message estimates plus 2.
std::uint64_t estimate_messages_tokens(std::span<const chat::ChatMessage> messages);

// The request's extra members (what the chat request keeps beyond its named fields): one term
// over the compact JSON of `tools` and one over that of `tool_choice`; 0 for a non-object.
std::uint64_t estimate_request_extra_tokens(const nlohmann::json& extra);

}  // namespace plovrek::chat
