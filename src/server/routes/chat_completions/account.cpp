/*
 * Turns the token usage and timings of a model call into a cost and publishes it to the metrics
 * and, when there is one, the usage store. The request's step first awaits the routing cost, which
 * both of its branches need. A complete answer is then accounted, logged and fed to the
 * time-per-token cache; a streamed one only gets provisional figures in the exchange and returns
 * early.
 */
#include "server/routes/chat_completions/account.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include "metrics/collectors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/steps.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

namespace collectors = plovrek::metrics::collectors;

}  // namespace

cost::RequestCost account_call(const AppState& state, const CallFigures& f) {
  // Stands in when no pricing is configured. It is static so that the reference bound to it stays
  // valid.
  static const cost::PricingTable kNoPricing;
  const cost::PricingTable& pricing = state.model_pricing ? *state.model_pricing : kNoPricing;
  const std::string model(f.model);
  const std::string user(f.user_id);
  cost::RequestCost request_cost = cost::request_cost(model, f.usage, f.routing_cost, pricing);
  collectors::observe_request_cost(model, user, request_cost.currency, request_cost.routing_cost,
                                   request_cost.total_cost);
  collectors::increment_tokens_total(model, user, f.usage.prompt_tokens, f.usage.completion_tokens,
                                     f.usage.cached_prompt_tokens,
                                     f.usage.cached_completion_tokens);
  collectors::observe_model_request_duration(model, user, f.seconds);
  // The token check keeps the division away from zero. For example, 3 seconds for 60 completion
  // tokens are observed as 0.05 seconds per token.
  if (f.generation_seconds && f.usage.completion_tokens > 0) {
    collectors::observe_model_tpot(model, *f.generation_seconds / f.usage.completion_tokens);
  }
  // Computed once from the model cost, without the routing cost, so that the metric and the usage
  // store receive the same figure.
  double saved = cost::savings(state.baseline_pricing, f.usage, request_cost.model_cost);
  collectors::observe_cost_savings(std::string(f.decision_name), user, request_cost.currency,
                                   saved);
  if (state.usage_store) {
    state.usage_store->record_at(user, model, f.usage, saved, f.seconds, request_cost,
                                 std::string(f.decision_name), std::chrono::system_clock::now());
  }
  return request_cost;
}

boost::asio::awaitable<void> account(Exchange& x) {
  // An exchange without a stream must hold a result here. The reference is used after the co_await
  // below, so the exchange has to stay alive and keep its model name until this coroutine ends.
  const std::string& answering = x.streamed ? x.streamed->execution.model : x.result->model;
  static const cost::PricingTable kNoPricing;
  const cost::PricingTable& pricing = x.state.model_pricing ? *x.state.model_pricing : kNoPricing;
  const double routing_cost = co_await cost::routing_cost(x.external_calls, pricing);
  if (x.streamed) {
    // The forwarding accounts the stream once it is over (streaming/finalize); its head tells
    // what is known when it leaves: the routing cost and the prompt estimate.
    x.request_cost = cost::request_cost(answering, cost::TokenUsage{}, routing_cost, pricing);
    // The sums are set outright instead of relying on the pricing of an empty usage: a routing
    // cost of 0.002 gives a total of exactly 0.002.
    x.request_cost.model_cost = 0;
    x.request_cost.total_cost = routing_cost;
    x.usage = cost::TokenUsage{x.streamed->prompt_token_estimate, 0, 0, 0};
    co_return;
  }
  // Time per output token is charged to the answering call alone, not to failed attempts.
  const double tpot_seconds =
      x.result->attempt_seconds > 0 ? x.result->attempt_seconds : x.model_seconds;
  // Two durations go in: model_seconds for the request duration, and tpot_seconds for the time per
  // token, which falls back to model_seconds when the attempt has no positive time. With 5 and 3
  // seconds and 60 completion tokens, the duration metric gets 5 and the time per token is 3 / 60.
  x.request_cost = account_call(x.state, {x.user_id, answering, x.decision_name, x.usage,
                                          routing_cost, x.model_seconds, tpot_seconds});
  kRouteLog.info("Per-request cost calculated",
                 {{"request_id", x.request_id},
                  {"model", answering},
                  {"prompt_tokens", std::to_string(x.usage.prompt_tokens)},
                  {"completion_tokens", std::to_string(x.usage.completion_tokens)},
                  {"cached_prompt_tokens", std::to_string(x.usage.cached_prompt_tokens)},
                  {"cached_completion_tokens", std::to_string(x.usage.cached_completion_tokens)},
                  {"model_cost", fmt::format(FMT_COMPILE("{}"), x.request_cost.model_cost)},
                  {"routing_cost", fmt::format(FMT_COMPILE("{}"), x.request_cost.routing_cost)},
                  {"total_cost", fmt::format(FMT_COMPILE("{}"), x.request_cost.total_cost)}});

  // The time-per-output-token update is one short locked map update: made here, it costs less
  // than starting a task for it would.
  if (x.usage.completion_tokens > 0 && x.state.tpot_cache) {
    // Receives the seconds and the token count separately, not their quotient; an answer without
    // completion tokens leaves the cache as it was.
    x.state.tpot_cache->record(answering, tpot_seconds, x.usage.completion_tokens);
  }
}

}  // namespace plovrek::server::routes::chat_completions
