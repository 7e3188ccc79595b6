/*
 * Makes the routed request fit the chosen model before its upstream body is built. A model with a
 * known context window has the request's estimated demand compared with that window, and messages
 * are cut by the configured strategy if it is too large. An empty result lets the request go on; a
 * filled one is the refusal that ends it. The completion limit is renamed last, for upstreams that
 * want the newer member.
 */
#include <fmt/format.h>

#include "chat/context_window.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/steps.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

// The routed model's overflow strategy over a request that exceeds its window.
Finished fit_window(Exchange& x, std::uint64_t declared) {
  chat::ChatCompletionRequest& routed = x.routed;
  // The limit that counts is the declared window after the headroom ratio is applied; the declared
  // one serves only the log and the refusal text.
  std::uint64_t effective =
      chat::effective_context_window(declared, x.state.defaults.context_headroom_ratio);
  const chat::WindowDemand demand = chat::window_demand(routed);
  std::uint64_t needed = demand.total_tokens();
  // A demand of exactly the effective window still fits.
  if (needed <= effective) return std::nullopt;

  auto strategy = config::schema::context_overflow(x.state.defaults);
  kRouteLog.warn("Applying context overflow strategy",
                 {{"request_id", x.request_id},
                  {"model", x.model},
                  {"estimated_tokens", std::to_string(needed)},
                  {"context_window", std::to_string(declared)},
                  {"effective_window", std::to_string(effective)},
                  {"strategy", fmt::format("{}", strategy)}});
  // The messages get only the budget that the demand works out for them from the effective window,
  // not the whole window.
  auto kept = chat::cut_to_window(strategy, routed.messages, demand.message_budget(effective));
  // A strategy that refuses and a cut that leaves only instructions are refused alike.
  if (!kept) {
    return refuse(
        x, 400, "context_overflow",
        error_response(400, chat::ErrorResponse::context_length_exceeded(
                                chat::window_refusal_text(needed, x.model, effective, declared))));
  }
  // Counted before the move below, since the log needs both the old and the new number.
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
    // A model without an entry in the table is not checked at all.
    if (auto w = x.state.context_windows->find(x.model); w != x.state.context_windows->end()) {
      if (auto refused = fit_window(x, w->second)) return refused;
    }
  }
  // The limit moves only when it stands alone: `max_tokens` 256 becomes `max_completion_tokens`
  // 256, while a request that set both keeps both. An unset preference counts as off.
  if (x.state.defaults.prefer_max_completion_tokens.value_or(false) && x.routed.max_tokens &&
      !x.routed.max_completion_tokens) {
    x.routed.max_completion_tokens = x.routed.max_tokens;
    x.routed.max_tokens.reset();
  }
  return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
