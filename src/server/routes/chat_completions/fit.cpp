#include <fmt/format.h>

#include <algorithm>

#include "chat/estimates.hpp"
#include "chat/overflow.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/step_support.hpp"
#include "server/routes/chat_completions/steps.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

bool holds_turn(const std::vector<chat::ChatMessage>& messages) {
  return std::ranges::any_of(messages, [](const chat::ChatMessage& m) {
    return m.role == chat::MessageRole::User || m.role == chat::MessageRole::Assistant ||
           m.role == chat::MessageRole::Tool;
  });
}

// The routed model's overflow strategy over a request that exceeds its window.
Finished fit_window(Exchange& x, std::uint64_t declared) {
  chat::ChatCompletionRequest& routed = x.routed;
  std::uint64_t effective = x.fit.effective_window(x.model).value_or(declared);
  std::uint64_t extra = chat::estimate_request_extra_tokens(routed.extra);
  std::uint64_t reserved = routed.max_completion_tokens.value_or(routed.max_tokens.value_or(4096));
  std::uint64_t needed = chat::estimate_messages_tokens(routed.messages) + extra + reserved;
  if (needed <= effective) return std::nullopt;

  auto strategy = config::schema::context_overflow(x.state.defaults);
  std::uint64_t spent = extra + reserved;
  std::uint64_t budget = effective > spent ? effective - spent : 0;
  kRouteLog.warn("Applying context overflow strategy",
                 {{"request_id", x.request_id},
                  {"model", x.model},
                  {"estimated_tokens", std::to_string(needed)},
                  {"context_window", std::to_string(declared)},
                  {"effective_window", std::to_string(effective)},
                  {"strategy", fmt::format("{}", strategy)}});
  auto kept = chat::apply_context_overflow_strategy(strategy, routed.messages, budget);
  // A cut that leaves no turn would send only instructions: refuse it like stop_at_limit.
  if (!kept || !holds_turn(*kept)) {
    return refuse(x, 400, "context_overflow",
                  error_response(400, chat::ErrorResponse::context_length_exceeded(fmt::format(
                                          "Request of ~{} tokens exceeds model '{}' effective "
                                          "context window of {} tokens ({} declared minus "
                                          "headroom). Reduce the message length or use a model "
                                          "with a larger context window.",
                                          needed, x.model, effective, declared))));
  }
  std::size_t before = routed.messages.size();
  routed.messages = std::move(*kept);
  kRouteLog.info("Messages truncated to fit context window",
                 {{"request_id", x.request_id},
                  {"original_messages", std::to_string(before)},
                  {"truncated_messages", std::to_string(routed.messages.size())},
                  {"dropped", std::to_string(before - routed.messages.size())},
                  {"strategy", fmt::format("{}", strategy)}});
  return std::nullopt;
}

}  // namespace

Finished fit(Exchange& x) {
  if (x.state.context_windows) {
    if (auto w = x.state.context_windows->find(x.model); w != x.state.context_windows->end()) {
      if (auto refused = fit_window(x, w->second)) return refused;
    }
  }
  if (x.state.defaults.prefer_max_completion_tokens.value_or(false) && x.routed.max_tokens &&
      !x.routed.max_completion_tokens) {
    x.routed.max_completion_tokens = x.routed.max_tokens;
    x.routed.max_tokens.reset();
  }
  return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
