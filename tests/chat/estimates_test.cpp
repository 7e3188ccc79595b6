/*
 * Checks the rough token counts for chat messages and requests: 4 per message, 2 per message list,
 * and a quarter token per byte, rounded up. Rounding happens per item (text, tool call, tools,
 * tool_choice) and the results are then added, so the expected numbers depend on where one item
 * ends. The strings are mostly short enough to check the byte counts by hand.
 */
#include "chat/estimates.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace plovrek::chat {
namespace {

using chat::ChatMessage;
using chat::ContentPart;
using chat::MessageContent;
using chat::ToolCall;

ChatMessage with_text(std::string text) {
  ChatMessage message;
  message.content = MessageContent::text(std::move(text));
  return message;
}

// Id and type are filled in but don't count: for `abcde` and `{}` just 5 + 2 = 7 bytes are taken,
// which makes 2 tokens.
ToolCall call(std::string name, std::string arguments) {
  ToolCall tool_call;
  tool_call.id = "call_1";
  tool_call.type = "function";
  tool_call.function = {std::move(name), std::move(arguments)};
  return tool_call;
}

TEST(EstimateMessageTokens, CountsFourPerMessageAndAQuarterTokenPerByte) {
  EXPECT_EQ(estimate_message_tokens(ChatMessage{}), 4u);
  // 10 bytes are 2.5 tokens, rounded up to 3, plus 4 for the message.
  EXPECT_EQ(estimate_message_tokens(with_text(std::string(10, 'a'))), 7u);
  EXPECT_EQ(estimate_message_tokens(with_text(std::string(8, 'a'))), 6u);
  EXPECT_EQ(estimate_message_tokens(with_text(std::string(9, 'a'))), 7u);
  EXPECT_EQ(estimate_message_tokens(with_text("")), 4u);
  // Bytes, not characters: four two-byte letters are 8 bytes.
  EXPECT_EQ(estimate_message_tokens(with_text("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")), 6u);
}

TEST(EstimateMessageTokens, TextPartsAreJoinedAndOtherPartsIgnored) {
  ChatMessage message;
  message.content = MessageContent::parts({
      ContentPart{"text", {{"text", "abcd"}}},
      ContentPart{"image_url", {{"image_url", {{"url", "http://127.0.0.1/x.png"}}}}},
      ContentPart{"text", {{"text", "efg"}}},
  });
  // "abcd\nefg" is 8 bytes.
  EXPECT_EQ(estimate_message_tokens(message), 6u);

  ChatMessage no_text;
  no_text.content = MessageContent::parts({ContentPart{"image_url", {}}});
  EXPECT_EQ(estimate_message_tokens(no_text), 4u);
}

TEST(EstimateMessageTokens, EachToolCallIsItsOwnRoundedTerm) {
  ChatMessage message;
  message.tool_calls = std::vector<ToolCall>{call("abcde", "{}")};
  EXPECT_EQ(estimate_message_tokens(message), 6u);

  // Two one-byte calls round up separately: 1 + 1, not ceil(2 / 4).
  message.tool_calls = std::vector<ToolCall>{call("a", ""), call("b", "")};
  EXPECT_EQ(estimate_message_tokens(message), 6u);

  message.content = MessageContent::text(std::string(10, 'x'));
  // 4 for the message, 3 for the ten bytes and 1 for each call.
  EXPECT_EQ(estimate_message_tokens(message), 9u);
}

TEST(EstimateTextTokens, SaturatesAtTheLargestU32) {
  EXPECT_EQ(estimate_text_tokens(0), 0u);
  EXPECT_EQ(estimate_text_tokens(1), 1u);
  EXPECT_EQ(estimate_text_tokens(std::numeric_limits<std::size_t>::max()),
            std::numeric_limits<std::uint32_t>::max());
  // 2^34 bytes are 2^32 tokens, one more than a u32 holds. At the largest size_t, adding 3 before
  // dividing by 4 would wrap around, so the rounding has to avoid that sum.
  EXPECT_EQ(estimate_text_tokens(std::size_t{1} << 34), std::numeric_limits<std::uint32_t>::max());
}

TEST(EstimateMessagesTokens, AddsTwoPerList) {
  EXPECT_EQ(estimate_messages_tokens({}), 2u);
  std::vector<ChatMessage> messages{ChatMessage{}, with_text(std::string(10, 'a'))};
  // 2 for the list, 4 for the empty message and 7 for the one with ten bytes.
  EXPECT_EQ(estimate_messages_tokens(messages), 13u);
}

TEST(EstimateRequestExtraTokens, CountsToolsAndToolChoiceSeparately) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json extra;
    std::uint64_t expected;
  };
  // The last case shows the separate rounding: 21 and 6 bytes give 6 + 2 = 8, while 27 bytes
  // together would give 7. A null tool_choice still counts, as the four bytes of `null`, but an
  // absent one adds nothing.
  const Case cases[] = {
      {"empty object", json::object(), 0},
      {"other members only", {{"user", std::string(100, 'u')}}, 0},
      {"not an object", json::array({1, 2, 3}), 0},
      {"null extra", json(nullptr), 0},
      {"null tool_choice", {{"tool_choice", nullptr}}, 1},
      // "auto" with quotes is 6 bytes.
      {"tool_choice text", {{"tool_choice", "auto"}}, 2},
      // [{"type":"function"}] is 21 bytes: compact, no spaces.
      {"tools", {{"tools", json::array({{{"type", "function"}}})}}, 6},
      {"both", {{"tools", json::array({{{"type", "function"}}})}, {"tool_choice", "auto"}}, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_request_extra_tokens(c.extra), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace plovrek::chat
