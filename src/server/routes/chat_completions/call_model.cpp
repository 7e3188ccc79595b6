#include <chrono>

#include "metrics/collectors.hpp"
#include "routing/strategies/router.hpp"
#include "server/routes/chat_completions/client_gone.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "server/routes/chat_completions/upstream_body.hpp"

namespace plovrek::server::routes::chat_completions {

boost::asio::awaitable<Finished> call_model(Exchange& x) {
  namespace collectors = plovrek::metrics::collectors;
  if (x.result) co_return std::nullopt;  // the stream step holds the answer given instead
  const auto start = std::chrono::steady_clock::now();
  std::optional<routing::strategies::ExecutionOutcome> outcome;
  if (x.state.strategy_router && x.state.model_caller) {
    outcome = co_await x.state.strategy_router->executor_for(x.decision.action.strategy)
                  .execute(x.decision.action, x.state.model_caller, upstream_body(x));
  }
  x.upstream_value.reset();
  // A client that left cancelled the call: its failure is the client's, not the model's.
  if ((!outcome || !*outcome) && client_gone(x.context)) {
    co_return record_client_gone(x.request_id, x.model, x.user_id, x.started);
  }
  if (!outcome) {
    kRouteLog.error("No model response available",
                    {{"request_id", x.request_id}, {"model", x.model}});
    collectors::increment_model_request_errors(x.model, "http_error", x.user_id);
    co_return refuse(
        x, 500, "model_error",
        error_response(500, chat::ErrorResponse::internal_error("No model response available")));
  }
  if (!*outcome) {
    const auto& err = outcome->error();
    kRouteLog.error("Model call failed",
                    {{"request_id", x.request_id}, {"model", x.model}, {"error", err.to_string()}});
    track_error(x.state, x.user_id, "model_error");
    collectors::increment_model_request_errors(x.model, failure_reason(err.kind()), x.user_id);
    http::Response answer = model_failure_response(err, x.model);
    record_request_metrics(answer.status, x.user_id);
    co_return answer;
  }
  x.result = std::move(**outcome);
  if (x.result->was_fallback) {
    collectors::increment_model_routing_modification(x.model, x.result->model, x.user_id);
  }
  x.model_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
