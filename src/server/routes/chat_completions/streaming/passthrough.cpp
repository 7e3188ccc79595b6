#include "server/routes/chat_completions/streaming/passthrough.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <chrono>

#include "chat/error_response.hpp"
#include "metrics/collectors.hpp"
#include "routing/strategies/router.hpp"
#include "server/cost/cost_headers.hpp"
#include "server/cost/pricing.hpp"
#include "server/routes/chat_completions/client_gone.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/plugin_headers.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/streaming/forward.hpp"
#include "server/routes/chat_completions/streaming/log.hpp"
#include "utils/log.hpp"
#include "utils/log_span.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

namespace {

namespace asio = boost::asio;
namespace collectors = plovrek::metrics::collectors;
using models::StrategyExecutionError;
using Clock = std::chrono::steady_clock;

}  // namespace

asio::awaitable<std::expected<http::Response, StrategyExecutionError>>
execute_streaming_passthrough(
    std::shared_ptr<const AppState> shared_state, const config::schema::RuleAction& action,
    PassthroughRequest request, const routing::plugins::PluginExecutor& plugins,
    routing::plugins::PluginContext& plugin_context, std::shared_ptr<TaskTracker> tracker) {
  using Result = std::expected<http::Response, StrategyExecutionError>;
  const AppState& state = *shared_state;
  const auto started_at = Clock::now();
  models::StreamedOutcome opened =
      std::unexpected(models::StrategyExecutionError::model_call_failed(
          "no strategy router or model caller configured"));
  if (state.strategy_router && state.model_caller) {
    opened = co_await state.strategy_router->execute_stream(action, state.model_caller,
                                                            std::move(request.body));
  }

  if (!opened) {
    const models::StrategyExecutionError& error = opened.error();
    if (error.kind() == models::StrategyExecutionError::Kind::StreamingUnsupported) {
      co_return Result(std::unexpect, error);
    }
    // A client that left cancelled the call: its failure is the client's, not the model's.
    if (request.cancellation && request.cancellation->cancelled()) {
      co_return record_client_gone(request.request_id, request.routed_model, request.user_id,
                                   started_at);
    }
    kLog.error("Streamed model call failed before first chunk", {{"request_id", request.request_id},
                                                                 {"model", request.routed_model},
                                                                 {"error", error.to_string()}});
    track_error(state, request.user_id, "model_error");
    collectors::increment_model_request_errors(request.routed_model, failure_reason(error.kind()),
                                               request.user_id);
    http::Response answer = model_failure_response(error, request.routed_model);
    record_request_metrics(answer.status, request.user_id);
    co_return answer;
  }

  models::StreamedExecution execution = std::move(*opened);
  const auto first_chunk_at = Clock::now();
  collectors::observe_model_ttft(execution.model, execution.ttft_seconds);
  if (execution.was_fallback) {
    collectors::increment_model_routing_modification(request.routed_model, execution.model,
                                                     request.user_id);
  }
  kLog.info("Streaming passthrough started",
            {{"request_id", request.request_id},
             {"model", execution.model},
             {"was_fallback", execution.was_fallback ? "true" : "false"},
             {"ttft_seconds", fmt::format("{}", execution.ttft_seconds)}});

  static const cost::PricingTable kNoPricing;
  const cost::PricingTable& pricing = state.model_pricing ? *state.model_pricing : kNoPricing;
  const double routing_cost = co_await cost::routing_cost(request.external_calls, pricing);
  cost::RequestCost header_cost =
      cost::request_cost(execution.model, cost::TokenUsage{}, routing_cost, pricing);
  header_cost.model_cost = 0;
  header_cost.total_cost = routing_cost;

  // Response hooks see the request only: no answer text exists yet.
  if (!plugins.empty()) {
    if (kLog.enabled(utils::log::Level::Debug)) {
      kLog.debug("Executing plugin response hooks",
                 {{"request_id", request.request_id},
                  {"plugin_count", std::to_string(plugins.plugins().size())}});
    }
    co_await plugins.execute_response_hooks(plugin_context, request.user_id);
  }

  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = http::make_chunk_channel(executor, http::kDefaultChunkCapacity);
  StreamAccountingContext context{
      shared_state,          request.request_id, request.user_id,
      request.decision_name, execution.model,    started_at,
      first_chunk_at,        routing_cost,       request.prompt_token_estimate,
      request.include_usage};
  std::string answering = execution.model;
  StreamForwarding forwarding(std::move(execution), std::move(context));
  // The first event is queued before the answer leaves, so that it goes out in one write with
  // its head; the rest of its upstream read follows in the next one.
  std::string opening = forwarding.take_opening();
  if (!opening.empty()) {
    [[maybe_unused]] const bool queued = sender.try_send(opening);
    assert(queued && "a new channel has room");
  }
  TaskTracker::Token token;
  if (tracker) token = tracker->track();
  // The forwarding outlives the handler's run and the spans it leaves; it keeps the ones it
  // started in, so that its lines still name their request.
  spawn_stream_forwarding(utils::log::with_current_spans(executor), std::move(forwarding),
                          std::move(sender), std::move(token));

  http::Headers headers;
  headers.push_back({"content-type", "text/event-stream"});
  headers.push_back({"cache-control", "no-cache"});
  headers.push_back({"x-accel-buffering", "no"});
  if (config::schema::include_cost_headers(state.defaults)) {
    cost::inject_cost_headers(headers, answering, header_cost, request.prompt_token_estimate, 0);
  }
  apply_response_header_mutations(headers, plugin_context.response_headers);
  record_request_metrics(200, request.user_id);
  co_return http::Response::stream(200, std::move(headers),
                                   http::StreamBody{std::move(receiver), std::nullopt});
}

}  // namespace plovrek::server::routes::chat_completions::streaming
