#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.hpp"
#include "chat/request.hpp"
#include "config/schema/defaults.hpp"

// The context-window policy every fit of a request to a model's window follows: the route's
// before the call, the caller chain's for the model actually called. The overflow strategies
// themselves are in chat/overflow.hpp.
namespace plovrek::chat {

// The output a request reserves in the window when it names neither max_completion_tokens nor
// max_tokens.
inline constexpr std::uint64_t kDefaultReservedOutputTokens = 4096;

// max_completion_tokens, else max_tokens, else the default.
std::uint64_t reserved_output_tokens(const ChatCompletionRequest& request);

// (1 - headroom) x declared window, fraction dropped, saturating into the u64 range (NaN and
// negatives give 0).
std::uint64_t effective_context_window(std::uint64_t declared_window, double headroom_ratio);

// What a request asks of a window: its messages, which a strategy may cut, and what no strategy
// cuts (the other members and the reserved output).
struct WindowDemand {
  std::uint64_t message_tokens = 0;  // list estimate
  std::uint64_t extra_tokens = 0;
  std::uint64_t reserved_output_tokens = 0;

  std::uint64_t fixed_tokens() const { return extra_tokens + reserved_output_tokens; }
  std::uint64_t total_tokens() const { return message_tokens + fixed_tokens(); }
  // What the messages may take of `effective_window`: the window less the fixed tokens, or 0.
  std::uint64_t message_budget(std::uint64_t effective_window) const;
};

WindowDemand window_demand(const ChatCompletionRequest& request);

// Whether a user, assistant or tool message is among them.
bool holds_turn(std::span<const ChatMessage> messages);

// The messages `strategy` keeps within `budget`, or none when it refuses or when its cut leaves
// no turn: instructions alone would be answered as if they were the conversation.
std::optional<std::vector<ChatMessage>> cut_to_window(
    config::schema::ContextOverflowStrategy strategy, std::span<const ChatMessage> messages,
    std::uint64_t budget);

// The refusal of a request the route cannot fit to the routed model's window.
std::string window_refusal_text(std::uint64_t estimated_tokens, std::string_view model,
                                std::uint64_t effective_window, std::uint64_t declared_window);

// The refusal of a request the caller chain cannot fit to the called model's window; it names
// the strategy that refused.
std::string window_refusal_text_with_strategy(std::uint64_t estimated_tokens,
                                              std::string_view model,
                                              std::uint64_t effective_window,
                                              std::uint64_t declared_window,
                                              config::schema::ContextOverflowStrategy strategy);

}  // namespace plovrek::chat
