/*
 * Decides whether a stream request may pass the upstream's stream through, logging why at debug
 * level when it may not, and rewrites a payload for the buffered path.
 */
#include "server/routes/chat_completions/streaming_support.hpp"

#include "server/routes/chat_completions/log.hpp"

namespace plovrek::server::routes::chat_completions {

bool decision_supports_streaming(const routing::DecisionResult& decision,
                                 const routing::plugins::PluginExecutor& plugins) {
  if (decision.action.strategy == config::schema::RoutingStrategy::Parallel) {
    kRouteLog.debug(
        "Streaming request degraded to buffered path: strategy has no streamed execution",
        {{"strategy", "parallel"}});
    return false;
  }
  if (plugins.needs_whole_answer()) {
    kRouteLog.debug(
        "Streaming request degraded to buffered path: decision has response-body plugins");
    return false;
  }
  return true;
}

void make_payload_non_streaming(nlohmann::json& body) {
  if (!body.is_object()) return;
  // Assignment adds the member when it is absent, so the payload states its mode outright.
  body["stream"] = false;
  body.erase("stream_options");
}

}  // namespace plovrek::server::routes::chat_completions
