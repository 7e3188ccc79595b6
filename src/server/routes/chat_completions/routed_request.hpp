#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/request.hpp"
#include "chat/response.hpp"
#include "chat/tool_call.hpp"
#include "routing/decision_engine.hpp"
#include "routing/plugins/executor.hpp"
#include "server/routes/chat_completions/response_fields.hpp"

namespace plovrek::server::routes::chat_completions {

using chat::ChatCompletionRequest;

// The request as the plugins left it in `context_body`; an unusable body is replaced by the
// incoming request, which is then routed.
ChatCompletionRequest build_routed_request_from_context(const ChatCompletionRequest& request,
                                                        nlohmann::json& context_body,
                                                        std::string_view request_id);

// False for the parallel strategy and for decisions with plugins that need the whole answer.
bool decision_supports_streaming(const routing::DecisionResult& decision,
                                 const routing::plugins::PluginExecutor& plugins);

// "stream": false and no "stream_options" on an object; other values are left as they are.
void make_payload_non_streaming(nlohmann::json& body);

}  // namespace plovrek::server::routes::chat_completions
