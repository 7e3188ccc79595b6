/*
 * Assembles the route table from the API routes and the metrics route. The authentication section
 * is first resolved to a guard, to no guard or to an error. A guard is put on the API router alone
 * before the two are merged, which is what keeps metrics open; an error ends the build without a
 * router.
 */
#include "server/app_router.hpp"

#include <fmt/format.h>

#include "config/secrets/resolve.hpp"
#include "server/app_log.hpp"
#include "server/middleware/auth/auth.hpp"
#include "server/routes/chat_completions/api_router.hpp"
#include "server/routes/metrics/handler.hpp"
#include "utils/log.hpp"

namespace plovrek::server::app {

namespace {

boost::asio::awaitable<http::Response> metrics_route(http::Request, http::RequestContext) {
  co_return co_await routes::metrics::handle_metrics();
}

// An empty optional means "serve without authentication" and arises only from a missing or
// disabled section. Once enabled, having no usable token is an error, so a bad token source cannot
// silently open the API.
std::expected<std::optional<HeadGuard>, error::ErrorChain> choose_auth_layer(
    const std::optional<config::schema::AuthConfig>& auth) {
  if (!auth) return std::nullopt;
  if (!auth->enabled) {
    kLog.info("Authentication is disabled in configuration");
    return std::nullopt;
  }
  // The resolver's error goes into the message as text: kept as a typed link it would end the
  // rendered line there and drop this context.
  auto fail = [](std::string message) {
    kLog.error(message);
    return std::unexpected(error::ErrorChain::message(std::move(message)));
  };
  // The tokens file takes precedence: when it is set, inline tokens are not looked at, even if the
  // file fails to load.
  if (auth->tokens_file) {
    const std::string& path = *auth->tokens_file;
    auto users = config::secrets::resolve_tokens_file(path, std::nullopt);
    if (!users) {
      return fail(
          fmt::format("Failed to load tokens file '{}': {}", path, users.error().to_string()));
    }
    if (users->empty()) {
      return fail(fmt::format(
          "Authentication enabled but tokens file '{}' contains no valid tokens", path));
    }
    kLog.info(fmt::format("Loaded {} user token(s) from {}", users->size(), path));
    return middleware::auth::AuthLayerWithUserIds(std::move(*users)).guard();
  }
  if (!auth->tokens.empty()) {
    kLog.warn(
        "Using inline tokens without user IDs. Consider migrating to tokens_file for user "
        "tracking.");
    auto tokens = config::secrets::resolve_auth_tokens(auth->tokens, std::nullopt);
    if (!tokens) {
      return fail(
          fmt::format("Failed to resolve authentication tokens: {}", tokens.error().to_string()));
    }
    if (tokens->empty()) return fail("Authentication enabled but no valid tokens resolved");
    kLog.info(fmt::format("Authentication enabled with {} token(s)", tokens->size()));
    return middleware::auth::AuthLayer(std::move(*tokens)).guard();
  }
  return std::unexpected(error::ErrorChain::message(
      "Authentication enabled but neither tokens_file nor inline tokens configured"));
}

}  // namespace

std::expected<std::shared_ptr<const Router>, error::ErrorChain> build_router(
    AppState state, const std::optional<config::schema::AuthConfig>& auth) {
  Router api = routes::chat_completions::router(std::move(state));
  auto layer = choose_auth_layer(auth);
  // Two layers to unwrap: the outer expected says whether the choice succeeded, the inner optional
  // whether there is a guard to install.
  if (!layer) return std::unexpected(std::move(layer.error()));
  // Installed once both API routes are registered, so it covers both.
  if (*layer) api.guard_routes_behind_auth(std::move(**layer));
  Router router;
  router.merge(std::move(api));
  // Kept in a router of its own and merged after the guard was installed, so the guard does not
  // reach it. Adding this route to the API router above would put it behind authentication.
  Router metrics;
  metrics.add("GET", "/metrics", metrics_route);
  router.merge(std::move(metrics));
  return std::make_shared<const Router>(std::move(router));
}

}  // namespace plovrek::server::app
