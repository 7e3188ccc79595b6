#include "chat/estimates.hpp"
#include "server/routes/chat_completions/routed_request.hpp"
#include "server/routes/chat_completions/step_support.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "server/routes/chat_completions/streaming/passthrough.hpp"

namespace plovrek::server::routes::chat_completions {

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
  auto streamed = co_await streaming::execute_streaming_passthrough(
      x.shared_state, x.decision.action, std::move(pass), *x.plugins, *x.plugin_context,
      x.context.background_tasks);
  if (streamed) co_return std::move(*streamed);
  kRouteLog.debug("Streaming passthrough unavailable; degrading to buffered replay",
                  {{"request_id", x.request_id}, {"reason", streamed.error()}});
  // An attempt still holding the value reads it: change a copy then.
  if (x.upstream_value.use_count() > 1) {
    x.upstream_value = std::make_shared<nlohmann::json>(*x.upstream_value);
  }
  make_payload_non_streaming(*x.upstream_value);
  co_return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
