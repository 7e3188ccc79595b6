/*
 * Runs the decision engine on the request's signals and stores the decision for the steps that
 * follow. The token demand of the conversation is worked out first, because the engine receives it
 * along with the signals. A decision then passes through record_decision for its metrics and log
 * line; when there is none, the request is counted as failed and refused with a 500.
 */
#include <fmt/compile.h>
#include <fmt/format.h>

#include <chrono>

#include "chat/context_window.hpp"
#include "metrics/collectors.hpp"
#include "server/routes/chat_completions/enter_span.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/steps.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

// The value's text, or "None".
std::string text_or_none(const std::optional<std::string>& value) {
  return value ? *value : "None";
}

namespace collectors = plovrek::metrics::collectors;

// Takes any type fmt can format. A double is written in the shortest form that reads back to the
// same value, such as 0.7 and not 0.700000.
template <class T>
std::string number_or_none(const std::optional<T>& value) {
  return value ? fmt::format(FMT_COMPILE("{}"), *value) : "None";
}

// The decision's metrics and its log line.
void record_decision(const Exchange& x, double seconds) {
  const routing::DecisionResult& d = x.decision;
  // Being the default is tested before the strategy, so a default decision that uses the Fallback
  // strategy still counts as default.
  std::string outcome = d.is_default ? "default"
                        : d.action.strategy == config::schema::RoutingStrategy::Fallback
                            ? "fallback"
                            : "success";
  collectors::observe_routing_duration(x.decision_name, x.user_id, seconds);
  collectors::increment_routing_decisions_total(outcome, x.decision_name, x.user_id);
  collectors::increment_decision_evaluation(x.user_id);
  // Defaults are left out of the match count, while the evaluation count above includes them.
  if (!d.is_default) collectors::increment_decision_match(x.decision_name, x.user_id);
  if (d.score) collectors::observe_decision_confidence(x.decision_name, x.user_id, *d.score);
  // The score and the algorithm type are optional separately, so a decision can report a
  // confidence without a model selection, or the reverse.
  if (d.algorithm_type) {
    collectors::increment_model_selection(*d.algorithm_type, d.action.primary_model,
                                          x.decision_name, x.user_id);
  }
  kRouteLog.info(
      "Routing decision resolved",
      {{"request_id", x.request_id},
       {"matched_rule", text_or_none(d.rule_name)},
       {"matched_priority", number_or_none(d.priority)},
       {"matched_operator",
        d.rule_operator ? std::string(config::schema::spelling(*d.rule_operator)) : "None"},
       {"is_default", d.is_default ? "true" : "false"},
       {"strategy", std::string(config::schema::spelling(d.action.strategy))},
       {"primary_model", d.action.primary_model},
       {"fallback_models", fmt::format("{}", fmt::join(d.action.fallback_models, ","))},
       {"algorithm_type", text_or_none(d.algorithm_type)},
       {"algorithm_score", number_or_none(d.score)},
       {"algorithm_threshold", number_or_none(d.threshold)},
       {"algorithm_policy", text_or_none(d.policy)},
       {"algorithm_candidate_scores",
        d.candidate_scores ? routing::algorithms::format_candidate_scores(*d.candidate_scores)
                           : "None"},
       {"plugin_count", std::to_string(d.plugins.size())}});
}

}  // namespace

Finished decide(Exchange& x) {
  using Clock = std::chrono::steady_clock;
  // Kept in the exchange and not in a local, so the span is not left when this function returns.
  x.decision_span = enter_span(*x.spans, [&] {
    return utils::log::make_span(utils::log::Level::Info, kRouteLog.target(), "routing_decision",
                                 {{"request_id", x.request_id}});
  });

  // The estimate the decision checks each candidate's context window with.
  const chat::WindowDemand demand = chat::window_demand(x.chat);
  x.fit.context_windows = x.state.context_windows;
  // Input is summed while output stays apart: 900 message tokens and 100 extra ones give an
  // estimate of 1000, and the reserved output tokens are passed on next to it.
  x.fit.estimated_tokens = demand.message_tokens + demand.extra_tokens;
  x.fit.reserved_output_tokens = demand.reserved_output_tokens;
  x.fit.headroom_ratio = x.state.defaults.context_headroom_ratio;

  const auto start = Clock::now();
  // Reads the clock at each call, so the failed and the decided path both measure from the same
  // start to their own moment of recording.
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::optional<routing::DecisionResult> decided;
  // A missing engine and an engine that returns nothing end in the same refusal.
  if (x.state.decision_engine) {
    decided = x.state.decision_engine->decide_with_defaults(x.signals, x.state.defaults,
                                                            x.state.model_pricing.get(), &x.fit);
  }
  if (!decided) {
    kRouteLog.error("No routing decision available", {{"request_id", x.request_id}});
    // No decision exists to name, so the metrics carry the literal none in its place.
    collectors::observe_routing_duration("none", x.user_id, seconds());
    collectors::increment_routing_decisions_total("failed", "none", x.user_id);
    return refuse(
        x, 500, "routing_error",
        error_response(500, chat::ErrorResponse::internal_error("No routing decision available")));
  }
  // The decision and its name must both be set before record_decision, which reads them from the
  // exchange.
  x.decision = std::move(*decided);
  // A decision without a rule name is called default in the metrics, while the log line shows the
  // missing rule as None.
  x.decision_name = x.decision.rule_name.value_or("default");
  record_decision(x, seconds());
  return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
