/*
 * Makes the buffered model call of a request and turns its outcome into a stored result or an
 * error answer. The routed body goes to the executor of the decision's strategy, and the run then
 * ends with no outcome at all, with a failed call handed to fail_call, or with a result kept in
 * the exchange. fail_call also words the failures of passed-through streams, so both kinds of call
 * are counted and answered alike.
 */
#include <chrono>

#include "metrics/collectors.hpp"
#include "routing/strategies/router.hpp"
#include "server/routes/chat_completions/client_gone.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "server/routes/chat_completions/streaming/log.hpp"
#include "server/routes/chat_completions/upstream_body.hpp"

namespace plovrek::server::routes::chat_completions {

boost::asio::awaitable<Finished> call_model(Exchange& x) {
  namespace collectors = plovrek::metrics::collectors;
  // The stream step holds the stream or the answer given instead.
  if (x.streamed || x.result) co_return std::nullopt;
  // Starts the duration kept in model_seconds; a client that left is logged with the time since
  // x.started instead.
  const auto start = std::chrono::steady_clock::now();
  std::optional<routing::strategies::ExecutionOutcome> outcome;
  // With no strategy router or no model caller the outcome stays empty, which is answered below
  // with a 500 unless the client has left.
  if (x.state.strategy_router && x.state.model_caller) {
    outcome = co_await x.state.strategy_router->executor_for(x.decision.action.strategy)
                  .execute(x.decision.action, x.state.model_caller, upstream_body(x));
  }
  // Dropped as soon as the call has returned, so a large body is not held while the answer is
  // processed.
  x.upstream.reset();
  if (!outcome) {
    // A client that left cancelled the call: its failure is the client's, not the model's.
    if (client_gone(x.context)) {
      co_return record_client_gone(x.request_id, x.model, x.user_id, x.started);
    }
    kRouteLog.error("No model response available",
                    {{"request_id", x.request_id}, {"model", x.model}});
    // There is no error object to take a kind from, so the reason is the label failure_reason
    // gives by default.
    collectors::increment_model_request_errors(x.model, "http_error", x.user_id);
    co_return refuse(
        x, 500, "model_error",
        error_response(500, chat::ErrorResponse::internal_error("No model response available")));
  }
  // The outcome has two layers: the optional tells whether there was a call, the value inside it
  // whether that call succeeded.
  if (!*outcome) co_return fail_call(x, outcome->error(), x.started);
  x.result = std::move(**outcome);
  // Read from x.result because the outcome has just been moved from.
  count_fallback(x, x.result->model, x.result->was_fallback);
  x.model_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return std::nullopt;
}

// The metric pairs the routed model with the one that answered: a request routed to A and answered
// by B counts as a change from A to B.
void count_fallback(const Exchange& x, const std::string& answering_model, bool was_fallback) {
  if (was_fallback) {
    plovrek::metrics::collectors::increment_model_routing_modification(x.model, answering_model,
                                                                       x.user_id);
  }
}

Finished fail_call(Exchange& x, const models::UpstreamCallError& error,
                   std::chrono::steady_clock::time_point started) {
  // A client that left cancelled the call: its failure is the client's, not the model's.
  if (client_gone(x.context)) return record_client_gone(x.request_id, x.model, x.user_id, started);
  // A stream that failed before its first chunk keeps the streamed answers' log target and words.
  if (x.passthrough) {
    streaming::kLog.error(
        "Streamed model call failed before first chunk",
        {{"request_id", x.request_id}, {"model", x.model}, {"error", error.to_string()}});
  } else {
    kRouteLog.error(
        "Model call failed",
        {{"request_id", x.request_id}, {"model", x.model}, {"error", error.to_string()}});
  }
  // The two counts use different labels: a timeout is model_error in the user's errors and timeout
  // in the model's.
  track_error(x.state, x.user_id, "model_error");
  plovrek::metrics::collectors::increment_model_request_errors(
      x.model, failure_reason(error.kind()), x.user_id);
  return answered(x, model_failure_response(error, x.model));
}

}  // namespace plovrek::server::routes::chat_completions
