#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/model_answer.hpp"
#include "chat/request.hpp"
#include "models/caller/upstream_body.hpp"
#include "routing/algorithms/context_fit.hpp"
#include "routing/decision_engine.hpp"
#include "routing/plugins/executor.hpp"
#include "routing/plugins/plugin.hpp"
#include "routing/strategies/execution_result.hpp"
#include "server/app_state.hpp"
#include "server/cost/pricing.hpp"
#include "server/http/request.hpp"
#include "server/http/request_context.hpp"
#include "server/http/response.hpp"
#include "server/routes/chat_completions/streaming/opened_stream.hpp"
#include "signals/evaluator.hpp"
#include "utils/log_span.hpp"

namespace plovrek::server::routes::chat_completions {

// What one chat request has become so far. The steps of the road fill it in order; each reads
// only what an earlier step wrote.
struct Exchange {
  Exchange(std::shared_ptr<const AppState> shared_state, http::Request request,
           http::RequestContext context, std::shared_ptr<utils::log::SpanStack> spans)
      : shared_state(std::move(shared_state)),
        state(*this->shared_state),
        request(std::move(request)),
        context(std::move(context)),
        spans(std::move(spans)) {}

  // The route's state, shared rather than copied: a copy per request would count up and down a
  // dozen reference counts that every worker writes.
  std::shared_ptr<const AppState> shared_state;
  const AppState& state;
  http::Request request;  // its body is released once decoded
  http::RequestContext context;
  std::shared_ptr<utils::log::SpanStack> spans;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string user_id = "anonymous";

  // decode; moved into `routed` by route() when no plugin hooks ran over it
  chat::ChatCompletionRequest chat;
  bool stream = false;
  bool replay_usage = false;  // a replayed stream ends with the answer's usage
  std::string text;           // what the signals read
  std::string request_id;

  // evaluate_signals
  signals::SignalEvaluationCollection signals;
  signals::ExternalCalls external_calls;

  // decide
  routing::algorithms::ContextFitCheck fit;
  routing::DecisionResult decision;
  std::string decision_name;

  // run_request_hooks: the decision's plugins, held by the state's table
  const routing::plugins::PluginExecutor* plugins = nullptr;
  std::optional<routing::plugins::PluginContext> plugin_context;

  // route and fit
  chat::ChatCompletionRequest routed;
  std::string requested_model;
  std::string model;

  // build_upstream_body: whether the stream passes through (false again when stream() finds it
  // cannot), and the upstream body, shared read-only by every attempt (see upstream_body())
  bool passthrough = false;
  std::optional<models::UpstreamBody> upstream;

  // stream: the upstream's stream once it gave its first event, taken by respond()
  std::optional<streaming::OpenedStream> streamed;

  // call_model
  std::optional<routing::strategies::StrategyExecutionResult> result;
  double model_seconds = 0;

  // run_response_hooks
  nlohmann::json answer;  // the answer body as the hooks left it
  // The upstream's answer itself, shared with the response cache, when no hook could change it;
  // `answer` is then null.
  std::optional<chat::ModelAnswer> unchanged_answer;
  nlohmann::json upstream_model;  // the answer's `model` as the upstream sent it (null: none)
  // Of the upstream's answer, read before the hooks ran; of a passed-through stream, the prompt
  // estimate its head tells (set by account()).
  cost::TokenUsage usage;

  // account
  cost::RequestCost request_cost;

  // Left in reverse order when the run ends.
  utils::log::EnteredSpan request_span;
  utils::log::EnteredSpan signals_span;
  utils::log::EnteredSpan decision_span;
};

}  // namespace plovrek::server::routes::chat_completions
