#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "chat/request.hpp"

namespace plovrek::server::routes::chat_completions {

using chat::ChatCompletionRequest;

// The request as the plugins left it in `context_body`; an unusable body is replaced by the
// incoming request, which is then routed.
ChatCompletionRequest build_routed_request_from_context(const ChatCompletionRequest& request,
                                                        nlohmann::json& context_body,
                                                        std::string_view request_id);

}  // namespace plovrek::server::routes::chat_completions
