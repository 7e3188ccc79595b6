#pragma once

#include <optional>
#include <string>

#include "server/app_state.hpp"
#include "server/http/request_context.hpp"
#include "server/http/response.hpp"

namespace plovrek::server::routes::chat_completions {

// The user a request is counted under: the authenticated one, else "anonymous".
std::string user_of(const http::RequestContext& context);

// The 429 for a user whose quota is spent, logged and counted; none while quota is left. The
// route runs it on the request head (HTTP/1.1 and HTTP/2 alike), so a refused body is never
// read, and again as the first step of the road, which refuses a quota that another request
// spent while this body arrived. A request is refused once at most: the first refusal ends it.
std::optional<http::Response> refuse_over_quota(const AppState& state, const std::string& user_id);

}  // namespace plovrek::server::routes::chat_completions
