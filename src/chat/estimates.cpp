/*
 * Sums rounded-up byte terms and fixed overheads into token estimates; a lone message "hello"
 * counts 4 + 2, and a list holding just it counts 8.
 */
#include "chat/estimates.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "utils/json/write.hpp"

namespace plovrek::chat {

std::uint32_t estimate_text_tokens(std::size_t bytes) {
  const float term = std::ceil(static_cast<float>(bytes) * 0.25f);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // As a float the maximum rounds up to 4294967296, so a term below it fits the cast and one equal
  // to it saturates.
  if (!(term < static_cast<float>(kMax))) return kMax;
  return static_cast<std::uint32_t>(term);
}

std::uint64_t estimate_message_tokens(const chat::ChatMessage& message) {
  std::uint64_t tokens = 4;
  if (message.content) {
    if (auto size = message.content->text_size()) tokens += estimate_text_tokens(*size);
  }
  if (message.tool_calls) {
    for (const auto& call : *message.tool_calls) {
      // Name and arguments share one rounding: 5 + 6 bytes give 3, not 2 + 2.
      tokens += estimate_text_tokens(call.function.name.size() + call.function.arguments.size());
    }
  }
  return tokens;
}

std::uint64_t estimate_messages_tokens(std::span<const chat::ChatMessage> messages) {
  std::uint64_t tokens = 2;
  for (const auto& message : messages) tokens += estimate_message_tokens(message);
  return tokens;
}

std::uint64_t estimate_request_extra_tokens(const nlohmann::json& extra) {
  if (!extra.is_object()) return 0;
  std::uint64_t tokens = 0;
  for (const char* key : {"tools", "tool_choice"}) {
    auto found = extra.find(key);
    // A member that is present but null still counts: its text is 4 bytes, one token.
    if (found != extra.end()) tokens += estimate_text_tokens(utils::json::to_text(*found).size());
  }
  return tokens;
}

}  // namespace plovrek::chat
