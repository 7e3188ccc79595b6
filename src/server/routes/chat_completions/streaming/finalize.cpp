/*
 * Settles the books of one finished stream from its context and the tally gathered while
 * forwarding. It first decides on token counts, taking the upstream's report where there is one
 * and filling gaps from the forwarded byte count, then derives two time spans and hands both to
 * account_call for the cost. The time-per-output-token update follows, and the closing log line
 * repeats the figures that were charged.
 */
#include "server/routes/chat_completions/streaming/finalize.hpp"

#include <fmt/format.h>

#include "chat/estimates.hpp"
#include "metrics/collectors.hpp"
#include "server/cost/pricing.hpp"
#include "server/routes/chat_completions/account.hpp"
#include "server/routes/chat_completions/streaming/log.hpp"
#include "utils/log.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

namespace {

namespace collectors = plovrek::metrics::collectors;
using Clock = std::chrono::steady_clock;

// Clamped at zero, so a caller can test for a span above zero to learn whether there is anything
// to measure.
double seconds_between(Clock::time_point from, Clock::time_point to) {
  double s = std::chrono::duration<double>(to - from).count();
  return s > 0 ? s : 0;
}

}  // namespace

boost::asio::awaitable<void> finalize_stream_accounting(const StreamAccountingContext& context,
                                                        const StreamTally& tally,
                                                        Clock::time_point last_chunk_at) {
  const std::string& model = context.model;
  const std::uint32_t text_estimate = chat::estimate_text_tokens(tally.forwarded_bytes);

  cost::TokenUsage usage;
  bool estimated = false;
  // A report without a valid prompt count is still used, but the whole usage is then marked as
  // estimated.
  if (tally.usage) {
    usage = *tally.usage;
    estimated = tally.prompt_missing;
  } else {
    usage = cost::TokenUsage{context.prompt_token_estimate, 0, text_estimate, 0};
    estimated = true;
  }
  // A report of zero completion tokens is not believed once answer text was seen: the estimate
  // replaces it, while the reported prompt count stays.
  if (tally.forwarded_bytes > 0 && usage.completion_tokens == 0) {
    usage.completion_tokens = text_estimate;
    estimated = true;
  }
  if (estimated) {
    std::string_view reason = tally.malformed_usage ? "malformed_usage" : "missing_usage";
    collectors::increment_usage_estimated(model, reason);
    kLog.debug("Streamed usage estimated from forwarded content",
               {{"request_id", context.request_id},
                {"model", model},
                {"reason", std::string(reason)},
                {"prompt_tokens", std::to_string(usage.prompt_tokens)},
                {"completion_tokens", std::to_string(usage.completion_tokens)}});
  }

  const double response_time = seconds_between(context.started_at, Clock::now());
  // Starts at the first chunk, not at the request: with a start at 0 s, chunks from 0.5 s to 2.5 s
  // and accounting at 2.6 s, generation is 2.0 s and response_time 2.6 s.
  const double generation = seconds_between(context.first_chunk_at, last_chunk_at);
  cost::RequestCost request_cost = account_call(
      *context.state,
      {context.user_id, model, context.decision_name, usage, context.routing_cost, response_time,
       generation > 0 ? std::optional<double>(generation) : std::nullopt});
  if (usage.completion_tokens > 0 && generation > 0 && context.state->tpot_cache) {
    co_await context.state->tpot_cache->update_tpot(model, generation, usage.completion_tokens);
  }
  kLog.info("Streamed request accounted",
            {{"request_id", context.request_id},
             {"model", model},
             {"prompt_tokens", std::to_string(usage.prompt_tokens)},
             {"completion_tokens", std::to_string(usage.completion_tokens)},
             {"usage_estimated", estimated ? "true" : "false"},
             {"model_cost", fmt::format("{}", request_cost.model_cost)},
             {"routing_cost", fmt::format("{}", request_cost.routing_cost)},
             {"total_cost", fmt::format("{}", request_cost.total_cost)},
             {"response_time_seconds", fmt::format("{}", response_time)}});
}

}  // namespace plovrek::server::routes::chat_completions::streaming
