#pragma once

#include "server/app_state.hpp"
#include "server/router.hpp"

namespace plovrek::server::routes::chat_completions {

// The two API routes over the application state, in this order: POST /v1/chat/completions and
// GET /v1/usage, both marked for the authentication layer.
Router router(AppState state);

}  // namespace plovrek::server::routes::chat_completions
