/*
 * Binds the decision's plugins to the exchange and runs their request hooks over a JSON copy of
 * the request. The hooks work on x.plugin_context, from which route() later rebuilds the request,
 * and the response hooks use the same context. A hook outcome that carries a response ends the
 * road here; otherwise it goes on.
 */
#include "routing/plugins/executor_table.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/plugin_answers.hpp"
#include "server/routes/chat_completions/plugin_headers.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/steps.hpp"

namespace plovrek::server::routes::chat_completions {

boost::asio::awaitable<Finished> run_request_hooks(Exchange& x) {
  // Static because x.plugins keeps a pointer to it that later steps still follow after this
  // coroutine has ended.
  static const routing::plugins::PluginExecutor kNoPlugins;
  x.plugins =
      x.state.plugin_executors ? &x.state.plugin_executors->for_decision(x.decision) : &kNoPlugins;
  if (x.plugins->empty()) {
    // No hook reads or changes the request: route() takes the decoded request as it is, and
    // no value of it is built.
    x.plugin_context.emplace(x.decision, nlohmann::json(), routing::plugins::HeaderMap());
    co_return std::nullopt;
  }
  // x.chat itself stays intact, because route() falls back to it when the plugins leave a body
  // that does not decode.
  auto request_value = x.chat.to_value();
  if (!request_value) {
    kRouteLog.error("Failed to serialize request for plugins",
                    {{"request_id", x.request_id}, {"error", request_value.error()}});
    co_return refuse(x, 500, "serialization_error",
                     error_response(500, chat::ErrorResponse::internal_error(
                                             "Failed to serialize request for plugins: " +
                                             request_value.error())));
  }
  x.plugin_context.emplace(x.decision, std::move(*request_value),
                           plugin_request_headers(x.request.headers));
  if (kRouteLog.enabled(utils::log::Level::Debug)) {
    kRouteLog.debug("Executing plugin request hooks",
                    {{"request_id", x.request_id},
                     {"plugin_count", std::to_string(x.plugins->plugins().size())}});
  }
  auto outcome = co_await x.plugins->execute_request_hooks(*x.plugin_context, x.user_id);
  // Points into outcome, which must therefore outlive the move below; null means that no plugin
  // answered.
  auto* respond = std::get_if<routing::plugins::Respond>(&outcome);
  if (!respond) co_return std::nullopt;
  co_return answer_from_plugins(x, std::move(*respond));
}

}  // namespace plovrek::server::routes::chat_completions
