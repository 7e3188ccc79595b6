/*
 * Does the token arithmetic for fitting a chat request into a model's context window.
 * window_demand() estimates what a request needs, message_budget() takes the fixed part off the
 * effective window, and cut_to_window() shortens the messages to a given budget or reports that it
 * can't. The last two functions word the refusal.
 */
#include "chat/context_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "chat/estimates.hpp"
#include "chat/overflow.hpp"

namespace plovrek::chat {

std::uint64_t reserved_output_tokens(const ChatCompletionRequest& request) {
  // max_completion_tokens wins whenever it is set, even to 0 or below max_tokens; the default
  // applies only when both are absent.
  return request.max_completion_tokens.value_or(
      request.max_tokens.value_or(kDefaultReservedOutputTokens));
}

std::uint64_t effective_context_window(std::uint64_t declared_window, double headroom_ratio) {
  const double value = (1.0 - headroom_ratio) * static_cast<double>(declared_window);
  // Written as a negation so that NaN also gives 0; value <= 0.0 would let it reach the cast.
  if (!(value > 0.0)) return 0;
  // The bound is 2^64, one past the largest uint64: converting a double that large is undefined,
  // so it saturates instead.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The fraction is dropped: 8192 declared with 0.1 headroom is 7372.8, giving 7372.
  return static_cast<std::uint64_t>(value);
}

std::uint64_t WindowDemand::message_budget(std::uint64_t effective_window) const {
  const std::uint64_t fixed = fixed_tokens();
  // Compared first because the unsigned subtraction would wrap: a window of 4000 with 5000 fixed
  // tokens must give 0, not a huge budget.
  return effective_window > fixed ? effective_window - fixed : 0;
}

WindowDemand window_demand(const ChatCompletionRequest& request) {
  return WindowDemand{estimate_messages_tokens(request.messages),
                      estimate_request_extra_tokens(request.extra),
                      reserved_output_tokens(request)};
}

bool holds_turn(std::span<const ChatMessage> messages) {
  return std::ranges::any_of(messages, [](const ChatMessage& m) {
    return m.role == MessageRole::User || m.role == MessageRole::Assistant ||
           m.role == MessageRole::Tool;
  });
}

std::optional<std::vector<ChatMessage>> cut_to_window(
    config::schema::ContextOverflowStrategy strategy, std::span<const ChatMessage> messages,
    std::uint64_t budget) {
  auto kept = apply_context_overflow_strategy(strategy, messages, budget);
  // A cut that fits but keeps no user, assistant or tool message counts as a failure too, as does
  // an empty result.
  if (!kept || !holds_turn(*kept)) return std::nullopt;
  return kept;
}

std::string window_refusal_text(std::uint64_t estimated_tokens, std::string_view model,
                                std::uint64_t effective_window, std::uint64_t declared_window) {
  return fmt::format(
      "Request of ~{} tokens exceeds model '{}' effective context window of {} tokens ({} "
      "declared minus headroom). Reduce the message length or use a model with a larger context "
      "window.",
      estimated_tokens, model, effective_window, declared_window);
}

std::string window_refusal_text_with_strategy(std::uint64_t estimated_tokens,
                                              std::string_view model,
                                              std::uint64_t effective_window,
                                              std::uint64_t declared_window,
                                              config::schema::ContextOverflowStrategy strategy) {
  return fmt::format(
      "Request of ~{} tokens exceeds model '{}' effective context window of {} tokens ({} minus "
      "headroom) and overflow strategy is {}",
      estimated_tokens, model, effective_window, declared_window,
      config::schema::spelling(strategy));
}

}  // namespace plovrek::chat
