#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "config/schema/auth.hpp"
#include "error/chain.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace plovrek::server::app {

// The server's routes in registration order: POST /v1/chat/completions and GET /v1/usage
// (behind the authentication layer when one is installed), then GET /metrics (never
// authenticated). An authentication problem fails here, before any port is bound.
std::expected<std::shared_ptr<const Router>, error::ErrorChain> build_router(
    AppState state, const std::optional<config::schema::AuthConfig>& auth);

}  // namespace plovrek::server::app
