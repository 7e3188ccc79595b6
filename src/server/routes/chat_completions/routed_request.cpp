#include "server/routes/chat_completions/routed_request.hpp"

#include "server/routes/chat_completions/log.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"
#include "utils/log.hpp"

namespace plovrek::server::routes::chat_completions {

namespace {

using nlohmann::json;

}  // namespace

ChatCompletionRequest build_routed_request_from_context(const ChatCompletionRequest& request,
                                                        json& context_body,
                                                        std::string_view request_id) {
  std::string error = "request body is not a JSON object";
  if (context_body.is_object()) {
    auto decoded = ChatCompletionRequest::from_value(context_body);
    if (decoded) return std::move(*decoded);
    error = decoded.error();
  }
  kRouteLog.warn(
      "Plugin request mutation produced invalid payload; falling back to original request",
      {{"request_id", std::string(request_id)}, {"error", error}});
  if (auto value = request.to_value()) context_body = std::move(*value);
  return request;
}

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

void make_payload_non_streaming(json& body) {
  if (!body.is_object()) return;
  body["stream"] = false;
  body.erase("stream_options");
}

}  // namespace plovrek::server::routes::chat_completions
