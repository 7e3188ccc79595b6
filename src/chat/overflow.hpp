#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chat/message.hpp"
#include "config/schema/defaults.hpp"

namespace plovrek::chat {

// Selects the messages to send when a request's messages exceed `budget` tokens (list estimate:
// the message estimates plus 2). A list within the budget comes back whole under every strategy.
// `rolling_window` drops the oldest user, assistant and tool messages and never an instruction
// (system or developer); `truncate_middle` keeps the leading instructions and the newest
// contiguous run of messages that fits; `stop_at_limit` refuses (none). Kept messages are copies,
// in request order; the result may still exceed the budget.
std::optional<std::vector<chat::ChatMessage>> apply_context_overflow_strategy(
    config::schema::ContextOverflowStrategy strategy, std::span<const chat::ChatMessage> messages,
    std::uint64_t budget);

}  // namespace plovrek::chat
