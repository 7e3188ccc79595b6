/*
 * Trims a message list to a token budget by estimating each message once and letting the strategy
 * choose what to drop. The estimates run parallel to the messages, index for index, and both
 * truncating helpers rely on that. The helpers copy what they keep and leave the caller's list
 * alone.
 */
#include "chat/overflow.hpp"

#include <algorithm>
#include <cstddef>

#include "chat/estimates.hpp"

namespace plovrek::chat {
namespace {

using chat::ChatMessage;
using chat::MessageRole;
using Messages = std::vector<ChatMessage>;

// Stops at 0, because a wrapped unsigned result would look like a huge remaining budget.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool is_instruction(const ChatMessage& message) {
  return message.role == MessageRole::System || message.role == MessageRole::Developer;
}

Messages truncate_rolling_window(std::span<const ChatMessage> messages,
                                 const std::vector<std::uint64_t>& estimates, std::uint64_t total,
                                 std::uint64_t budget) {
  std::vector<bool> dropped(messages.size(), false);
  // Goes oldest first and stops as soon as the rest fits: a system message of 10, then 50, 30 and
  // 40, make a total of 132; with budget 100 only the 50 goes, leaving 82.
  for (std::size_t i = 0; i < messages.size() && total > budget; ++i) {
    if (is_instruction(messages[i])) continue;
    dropped[i] = true;
    total = saturating_sub(total, estimates[i]);
  }
  Messages kept;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!dropped[i]) kept.push_back(messages[i]);
  }
  return kept;
}

Messages truncate_middle(std::span<const ChatMessage> messages,
                         const std::vector<std::uint64_t>& estimates, std::uint64_t budget) {
  std::size_t prefix_end = 0;
  std::uint64_t prefix_tokens = 0;
  // Just the unbroken run of instructions at the front is protected; one that comes later competes
  // for room in the tail like any other message.
  while (prefix_end < messages.size() && is_instruction(messages[prefix_end])) {
    prefix_tokens += estimates[prefix_end];
    ++prefix_end;
  }
  // The 2 is the list overhead that the caller also counts. Budget 100 with a prefix of 10 leaves
  // 88, so from 50, 30, 40 the tail takes 40 and 30 and stops at the 50, which would make 120.
  const std::uint64_t available = saturating_sub(saturating_sub(budget, prefix_tokens), 2);

  // The newest messages after the prefix, as long as they fit together.
  std::size_t tail_begin = messages.size();
  std::uint64_t tail_tokens = 0;
  while (tail_begin > prefix_end) {
    tail_tokens += estimates[tail_begin - 1];
    if (tail_tokens > available) break;
    --tail_begin;
  }

  Messages kept(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(prefix_end));
  kept.insert(kept.end(), messages.begin() + static_cast<std::ptrdiff_t>(tail_begin),
              messages.end());
  return kept;
}

}  // namespace

std::optional<Messages> apply_context_overflow_strategy(
    config::schema::ContextOverflowStrategy strategy, std::span<const ChatMessage> messages,
    std::uint64_t budget) {
  std::vector<std::uint64_t> estimates;
  estimates.reserve(messages.size());
  std::uint64_t total = 2;
  for (const auto& message : messages) {
    estimates.push_back(estimate_message_tokens(message));
    total += estimates.back();
  }
  if (total <= budget) return Messages(messages.begin(), messages.end());

  using Strategy = config::schema::ContextOverflowStrategy;
  switch (strategy) {
    case Strategy::RollingWindow:
      return truncate_rolling_window(messages, estimates, total, budget);
    case Strategy::TruncateMiddle:
      return truncate_middle(messages, estimates, budget);
    case Strategy::StopAtLimit:
      break;
  }
  return std::nullopt;
}

}  // namespace plovrek::chat
