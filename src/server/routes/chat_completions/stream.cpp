#include <chrono>

#include "chat/estimates.hpp"
#include "metrics/collectors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "server/routes/chat_completions/streaming/passthrough.hpp"
#include "server/routes/chat_completions/streaming_support.hpp"
#include "server/routes/chat_completions/upstream_body.hpp"
#include "server/routes/chat_completions/usage_member.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

std::uint32_t saturate_u32(std::uint64_t value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

}  // namespace

boost::asio::awaitable<Finished> stream(Exchange& x) {
  streaming::PassthroughRequest pass;
  pass.request_id = x.request_id;
  pass.user_id = x.user_id;
  pass.decision_name = x.decision_name;
  pass.routed_model = x.model;
  pass.external_calls = x.external_calls;
  pass.prompt_token_estimate = saturate_u32(chat::estimate_messages_tokens(x.routed.messages) +
                                            chat::estimate_request_extra_tokens(x.routed.extra));
  pass.include_usage = asks_for_usage(x.routed.extra);
  pass.body = upstream_body(x);
  pass.cancellation = x.context.cancellation;
  const auto start = std::chrono::steady_clock::now();
  auto streamed = co_await streaming::execute_streaming_passthrough(
      x.shared_state, x.decision.action, std::move(pass), *x.plugins, *x.plugin_context,
      x.context.background_tasks);
  if (streamed) co_return std::move(*streamed);
  const std::string reason = streamed.error().to_string();
  kRouteLog.debug("Streaming passthrough unavailable; degrading to buffered replay",
                  {{"request_id", x.request_id}, {"reason", reason}});
  // The model answered whole instead of streaming: that answer is replayed, not asked again.
  if (const auto& instead = streamed.error().answer_instead()) {
    x.result = routing::strategies::StrategyExecutionResult{instead->model, instead->answer,
                                                            instead->model != x.model, 0};
    if (x.result->was_fallback) {
      plovrek::metrics::collectors::increment_model_routing_modification(x.model, x.result->model,
                                                                         x.user_id);
    }
    x.upstream_value.reset();
    x.model_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return std::nullopt;
  }
  // An attempt still holding the value reads it: change a copy then.
  if (x.upstream_value.use_count() > 1) {
    x.upstream_value = std::make_shared<nlohmann::json>(*x.upstream_value);
  }
  make_payload_non_streaming(*x.upstream_value);
  co_return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
