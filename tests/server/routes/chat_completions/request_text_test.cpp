/*
 * Feeds hand-built message lists to the helpers that draw prompt text, the follow-up question and
 * preference context out of a chat request, and compares the results with exact strings. The small
 * builders make one message each, so that a test's list reads as a conversation. Request ids and
 * the shortening of long text are checked on their own, without a message list.
 */
#include "server/routes/chat_completions/request_text.hpp"

#include <gtest/gtest.h>

namespace plovrek::server::routes::chat_completions {
namespace {

using chat::ContentPart;
using chat::MessageContent;
using chat::MessageRole;

ChatMessage msg(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent::text(std::move(text));
  return m;
}

// Carries a part but no text, so a list that ends with it must fall back to the user message
// before it.
ChatMessage image_only(MessageRole role) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent::parts({ContentPart{"image_url"}});
  return m;
}

constexpr auto U = MessageRole::User;
constexpr auto A = MessageRole::Assistant;
constexpr auto S = MessageRole::System;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(RequestText, SystemFirstThenLastUser) {
  struct Case {
    std::vector<ChatMessage> messages;
    std::string text;
    std::optional<std::string> follow_up;
  } cases[] = {
      {{msg(S, "S"), msg(U, "Q")}, "S\n\nQ", "Q"},
      {{msg(U, "A"), msg(A, "B"), msg(U, "C")}, "C", "C"},
      {{msg(A, "B")}, "", std::nullopt},
      {{msg(U, "Q"), msg(S, "late")}, "late\n\nQ", "Q"},
      {{msg(U, "old"), image_only(U)}, "old", "old"},
      {{msg(U, "")}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_text_content(c.messages), c.text);
    EXPECT_EQ(extract_follow_up_message(c.messages), c.follow_up);
  }
}

TEST(RequestText, IdsCountFromZeroInHex) {
  auto first = generate_request_id();
  auto second = generate_request_id();
  EXPECT_TRUE(first.starts_with("chatcmpl-"));
  // The counter part is lower-case hex and goes up by one per id.
  auto counter = [](const std::string& id) {
    return std::stoull(id.substr(id.rfind('-') + 1), nullptr, 16);
  };
  EXPECT_EQ(counter(second), counter(first) + 1);
  EXPECT_EQ(first.find_first_of("ABCDEF"), std::string::npos);
}

TEST(ElideMiddleChars, HeadMarkerTailOrTailOnly) {
  std::string t = "abcdefghijklmnopqrst";  // 20 characters
  EXPECT_EQ(elide_middle_chars(t, 20), t);
  // The marker with its two line breaks is 7 characters, so 17 leaves 10: 3 from the head and 7
  // from the tail.
  EXPECT_EQ(elide_middle_chars(t, 17), "abc\n[...]\nnopqrst");
  EXPECT_EQ(elide_middle_chars(t, 10), "klmnopqrst");
  std::string wide = repeat("\xE2\x82\xAC", 5000);  // 3-byte characters
  std::string cut = elide_middle_chars(wide, 3994);
  // The limit counts characters while size() counts bytes: 3994 - 7 leaves 3987 characters of 3
  // bytes each, plus the 7 one-byte characters of the marker.
  EXPECT_EQ(cut.size(), 3987u * 3 + 7);
}

TEST(PreferenceContext, SingleMessageAndBudget) {
  EXPECT_EQ(extract_preference_context(std::vector{msg(U, "hi")}), "user: hi");
  EXPECT_EQ(extract_preference_context(std::vector{msg(A, "x")}), std::nullopt);
  // A current message of the whole limit leaves no room for other turns.
  auto full = extract_preference_context(std::vector{msg(A, "earlier"), msg(U, repeat("x", 5000))});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->find("assistant"), std::string::npos);
}

TEST(PreferenceContext, FiveNewestTurnsInMessageOrder) {
  std::vector<ChatMessage> m;
  for (int i = 0; i < 6; ++i) {
    m.push_back(msg(i % 2 == 0 ? U : A, "t" + std::to_string(i)));
    m.push_back(msg(MessageRole::Tool, "tool"));
  }
  m.push_back(msg(U, "now"));
  // t0 is the sixth turn back and falls out; the tool messages take up none of the five places.
  EXPECT_EQ(extract_preference_context(m),
            "assistant: t1\nuser: t2\nassistant: t3\nuser: t4\nassistant: t5\nuser: now");
}

TEST(PreferenceContext, ShortNewestTurnLeavesRoomForOlder) {
  std::vector<ChatMessage> m{msg(U, repeat("o", 3000)), msg(A, "short"), msg(U, "now")};
  auto ctx = extract_preference_context(m);
  ASSERT_TRUE(ctx);
  // budget 4000 - 6 - 3 = 3991; the short turn takes 14, the old turn gets the rest.
  EXPECT_NE(ctx->find("assistant: short"), std::string::npos);
  // An even split would give each turn about 1995 characters and cut this one, so finding all 3000
  // shows that unused room passes on.
  EXPECT_NE(ctx->find("user: " + repeat("o", 3000)), std::string::npos);
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
