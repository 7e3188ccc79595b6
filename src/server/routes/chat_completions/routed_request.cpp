/*
 * Rebuilds a typed request from the JSON body that plugins may have changed. A body that is not an
 * object or does not decode is logged, and the incoming request is used instead.
 */
#include "server/routes/chat_completions/routed_request.hpp"

#include <string>

#include "server/routes/chat_completions/log.hpp"

namespace plovrek::server::routes::chat_completions {

ChatCompletionRequest build_routed_request_from_context(const ChatCompletionRequest& request,
                                                        nlohmann::json& context_body,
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
  // Puts the context back in step with the request being routed; if serialization fails, the
  // context keeps the unusable body.
  if (auto value = request.to_value()) context_body = std::move(*value);
  return request;
}

}  // namespace plovrek::server::routes::chat_completions
