/*
 * Checks the arithmetic that decides whether a request fits a model's context window, and what
 * happens when it does not. The declared window is reduced by a headroom share; the demand is
 * split into message tokens, which a strategy may cut, and a fixed part made of the extra fields
 * and the reserved output. What the fixed part leaves is the budget for cutting the conversation,
 * and a cut that leaves no turn ends in a refusal.
 */
#include "chat/context_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "chat/estimates.hpp"

namespace plovrek::chat {
namespace {

using Strategy = config::schema::ContextOverflowStrategy;

ChatMessage message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent::text(std::move(text));
  return m;
}

TEST(ContextWindowPolicy, ReservedOutputPrefersMaxCompletionTokensThenMaxTokens) {
  struct Case {
    std::optional<std::uint32_t> max_completion_tokens;
    std::optional<std::uint32_t> max_tokens;
    std::uint64_t expected;
  };
  // A limit of 0 counts as given: it reserves nothing and does not fall through to max_tokens or
  // to the default.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 4096},
      {std::nullopt, 100, 100},
      {200, 100, 200},
      {0, 100, 0},
  };
  for (const auto& c : cases) {
    ChatCompletionRequest request;
    request.max_completion_tokens = c.max_completion_tokens;
    request.max_tokens = c.max_tokens;
    EXPECT_EQ(reserved_output_tokens(request), c.expected);
  }
  EXPECT_EQ(kDefaultReservedOutputTokens, 4096u);
}

TEST(ContextWindowPolicy, EffectiveWindowDropsTheFractionAndSaturates) {
  struct Case {
    std::uint64_t declared;
    double headroom;
    std::uint64_t expected;
  };
  // The window is multiplied by one minus the headroom: 8192 * 0.9 = 7372.8 gives 7372. A headroom
  // of 1.5 makes 100 * -0.5 = -50, which becomes 0, as does NaN. A headroom of -1 doubles the
  // largest value, which then stays at the maximum instead of wrapping.
  const Case cases[] = {
      {8192, 0.1, 7372},
      {8192, 0.0, 8192},
      {100, 1.5, 0},  // a negative product
      {100, std::nan(""), 0},
      {std::numeric_limits<std::uint64_t>::max(), -1.0, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_context_window(c.declared, c.headroom), c.expected)
        << c.declared << " at " << c.headroom;
  }
}

TEST(ContextWindowPolicy, DemandSplitsTheMessagesFromWhatNoStrategyCuts) {
  ChatCompletionRequest request;
  request.messages = {message(MessageRole::User, std::string(40, 'x'))};
  request.max_tokens = 100;
  request.extra = nlohmann::json{{"tools", nlohmann::json::array({"t"})}};
  const WindowDemand demand = window_demand(request);
  EXPECT_EQ(demand.message_tokens, estimate_messages_tokens(request.messages));
  EXPECT_EQ(demand.extra_tokens, estimate_request_extra_tokens(request.extra));
  EXPECT_GT(demand.extra_tokens, 0u);
  EXPECT_EQ(demand.reserved_output_tokens, 100u);
  EXPECT_EQ(demand.fixed_tokens(), demand.extra_tokens + 100);
  EXPECT_EQ(demand.total_tokens(), demand.message_tokens + demand.fixed_tokens());
  // The budget is the window minus the fixed tokens, so 7 above them leaves 7. A window below them
  // gives 0, where a plain unsigned subtraction would wrap to a huge budget.
  EXPECT_EQ(demand.message_budget(demand.fixed_tokens() + 7), 7u);
  EXPECT_EQ(demand.message_budget(demand.fixed_tokens()), 0u);
  EXPECT_EQ(demand.message_budget(1), 0u);
}

TEST(ContextWindowPolicy, ACutThatLeavesOnlyInstructionsIsRefused) {
  const std::vector<ChatMessage> conversation{message(MessageRole::System, "be brief"),
                                              message(MessageRole::User, std::string(400, 'u'))};
  const std::uint64_t whole = estimate_messages_tokens(conversation);
  // The first message alone is the system one, and instructions are not a turn.
  EXPECT_FALSE(holds_turn(std::span(conversation).first(1)));
  EXPECT_TRUE(holds_turn(conversation));
  for (auto role : {MessageRole::User, MessageRole::Assistant, MessageRole::Tool}) {
    EXPECT_TRUE(holds_turn(std::vector{message(role, "x")}));
  }
  EXPECT_FALSE(holds_turn(std::vector{message(MessageRole::Developer, "x")}));

  // Within the budget the list comes back whole; rolling_window would keep only the system
  // message below it, and stop_at_limit refuses outright.
  EXPECT_EQ(cut_to_window(Strategy::RollingWindow, conversation, whole)->size(), 2u);
  // One token short is enough to force a cut, and the long user message is the only turn there is
  // to lose.
  EXPECT_EQ(cut_to_window(Strategy::RollingWindow, conversation, whole - 1), std::nullopt);
  EXPECT_EQ(cut_to_window(Strategy::StopAtLimit, conversation, whole - 1), std::nullopt);
}

TEST(ContextWindowPolicy, RefusalTexts) {
  // The texts are compared in full, so a change of wording fails here. The numbers agree with a
  // headroom of 0.1, which turns 8192 into 7372.
  EXPECT_EQ(window_refusal_text(9000, "m", 7372, 8192),
            "Request of ~9000 tokens exceeds model 'm' effective context window of 7372 tokens "
            "(8192 declared minus headroom). Reduce the message length or use a model with a "
            "larger context window.");
  EXPECT_EQ(window_refusal_text_with_strategy(9000, "m", 7372, 8192, Strategy::StopAtLimit),
            "Request of ~9000 tokens exceeds model 'm' effective context window of 7372 tokens "
            "(8192 minus headroom) and overflow strategy is stop_at_limit");
}

}  // namespace
}  // namespace plovrek::chat
