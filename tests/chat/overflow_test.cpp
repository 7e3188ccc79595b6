/*
 * Checks which messages survive when a chat history is cut to a token budget, and when the request
 * is refused instead. Each table row builds its history from Spec values through make, runs one
 * strategy and reads the survivors back as tags with tag_of, so content and order are compared
 * together. The budgets follow from one sum: a list costs 2 plus its messages' estimates, so two
 * messages of 10 cost 22. A second test compares a kept message as a whole, not just by its tag.
 */
#include "chat/overflow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chat/estimates.hpp"

namespace plovrek::chat {
namespace {

using chat::ChatMessage;
using chat::MessageContent;
using chat::MessageRole;
using Strategy = config::schema::ContextOverflowStrategy;

// A message named `tag` whose estimate is exactly `tokens` (at least 5).
struct Spec {
  MessageRole role;
  std::uint64_t tokens;
  std::string tag;
};

// Pads the tag with dots to (tokens - 4) * 4 characters, as a message costs 4 tokens plus one for
// every 4 characters: 10 tokens give 24 characters. Below 4 the unsigned subtraction would wrap
// round to a huge size, and a tag longer than the text would be cut.
ChatMessage make(const Spec& spec) {
  ChatMessage message;
  message.role = spec.role;
  std::string text = spec.tag;
  text.resize((spec.tokens - 4) * 4, '.');
  message.content = MessageContent::text(std::move(text));
  return message;
}

// Undoes the padding of make by cutting at the first dot, so a tag must not contain a dot itself.
// The message must have text content, since both content and the extracted text are dereferenced
// unchecked.
std::string tag_of(const ChatMessage& message) {
  const std::string text = *message.content->extract_text();
  return text.substr(0, text.find('.'));
}

constexpr auto S = MessageRole::System;
constexpr auto D = MessageRole::Developer;
constexpr auto U = MessageRole::User;
constexpr auto A = MessageRole::Assistant;
constexpr auto T = MessageRole::Tool;

using Tags = std::vector<std::string>;

struct Case {
  const char* name;
  Strategy strategy;
  std::vector<Spec> messages;
  std::uint64_t budget;
  // An empty Tags is a success that keeps nothing, which is a different outcome from a refusal.
  std::optional<Tags> expected;  // none: refused
};

TEST(ApplyContextOverflowStrategy, SelectsMessagesByStrategy) {
  const std::vector<Spec> pair{{S, 10, "s"}, {U, 10, "u"}};  // list estimate 22
  const std::vector<Spec> conversation{{S, 10, "s"}, {U, 10, "u1"}, {A, 10, "a1"}, {U, 10, "u2"}};
  const std::vector<Spec> middle_system{{U, 10, "u1"}, {S, 10, "s"}, {U, 10, "u2"}};
  // Two leading instruction messages cost 22 with the list. Adding u2 gives 32, a1 gives 42 and u1
  // gives 52, so a budget of 51 just leaves u1 out.
  const std::vector<Spec> instructed{
      {S, 10, "s"}, {D, 10, "d"}, {U, 10, "u1"}, {A, 10, "a1"}, {U, 10, "u2"}};
  // At budget 30, s costs 12 with the list and u2 would bring it to 62. The older u1 would fit at
  // 17 but is not kept either, because the tail has to be contiguous from the newest message.
  const std::vector<Spec> big_newest{{S, 10, "s"}, {U, 5, "u1"}, {U, 50, "u2"}};
  const std::vector<Spec> with_tool{{S, 6, "s"}, {U, 6, "u"}, {A, 6, "a"}, {T, 6, "t"}};

  const Case cases[] = {
      {"equal to the budget, rolling", Strategy::RollingWindow, pair, 22, Tags{"s", "u"}},
      {"equal to the budget, middle", Strategy::TruncateMiddle, pair, 22, Tags{"s", "u"}},
      {"equal to the budget, stop", Strategy::StopAtLimit, pair, 22, Tags{"s", "u"}},
      {"one under, rolling", Strategy::RollingWindow, pair, 21, Tags{"s"}},
      {"one under, middle", Strategy::TruncateMiddle, pair, 21, Tags{"s"}},
      {"one under, stop", Strategy::StopAtLimit, pair, 21, std::nullopt},
      {"empty list at 2, rolling", Strategy::RollingWindow, {}, 2, Tags{}},
      {"empty list at 2, stop", Strategy::StopAtLimit, {}, 2, Tags{}},
      {"empty list below 2, rolling", Strategy::RollingWindow, {}, 1, Tags{}},
      {"empty list below 2, middle", Strategy::TruncateMiddle, {}, 1, Tags{}},
      {"empty list below 2, stop", Strategy::StopAtLimit, {}, 1, std::nullopt},
      {"rolling drops the oldest turns", Strategy::RollingWindow, conversation, 22,
       Tags{"s", "u2"}},
      {"rolling drops only what it must", Strategy::RollingWindow, conversation, 32,
       Tags{"s", "a1", "u2"}},
      {"rolling drops tool messages too", Strategy::RollingWindow, with_tool, 14, Tags{"s", "t"}},
      {"rolling keeps a system message in the middle", Strategy::RollingWindow, middle_system, 12,
       Tags{"s"}},
      {"rolling returns instructions over the budget", Strategy::RollingWindow, middle_system, 5,
       Tags{"s"}},
      {"middle keeps the newest turn", Strategy::TruncateMiddle, instructed, 32,
       Tags{"s", "d", "u2"}},
      {"middle keeps a contiguous tail", Strategy::TruncateMiddle, instructed, 51,
       Tags{"s", "d", "a1", "u2"}},
      {"middle with instructions over the budget", Strategy::TruncateMiddle, instructed, 15,
       Tags{"s", "d"}},
      {"middle prefix is only the leading run", Strategy::TruncateMiddle, middle_system, 24,
       Tags{"s", "u2"}},
      {"middle drops a later system message", Strategy::TruncateMiddle, middle_system, 14,
       Tags{"u2"}},
      {"middle stops at a newest message too large", Strategy::TruncateMiddle, big_newest, 30,
       Tags{"s"}},
  };
  for (const auto& c : cases) {
    std::vector<ChatMessage> messages;
    for (const auto& spec : c.messages) messages.push_back(make(spec));
    auto result = apply_context_overflow_strategy(c.strategy, messages, c.budget);
    if (!c.expected) {
      EXPECT_FALSE(result.has_value()) << c.name;
      continue;
    }
    // This assertion guards the dereference below; when it fails it ends the whole test, so the
    // remaining rows do not run.
    ASSERT_TRUE(result.has_value()) << c.name;
    Tags tags;
    for (const auto& message : *result) tags.push_back(tag_of(message));
    EXPECT_EQ(tags, *c.expected) << c.name;
  }
}

TEST(ApplyContextOverflowStrategy, KeepsMessagesWhole) {
  ChatMessage message = make({U, 10, "u"});
  message.tool_call_id = "call_7";
  message.extra = {{"name", "someone"}};
  std::vector<ChatMessage> messages{make({U, 10, "old"}), message};
  // The budget of 12 is the list's 2 plus one message of 10, so just the newest message fits, with
  // its tool call id and extra fields intact.
  auto kept = apply_context_overflow_strategy(Strategy::TruncateMiddle, messages, 12);
  ASSERT_TRUE(kept.has_value());
  EXPECT_THAT(*kept, ::testing::ElementsAre(message));
}

}  // namespace
}  // namespace plovrek::chat
