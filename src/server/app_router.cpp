#include "server/app_router.hpp"

#include "server/routes/chat_completions/api_router.hpp"
#include "server/routes/metrics/handler.hpp"
#include "utils/log.hpp"

namespace plovrek::server::app {

namespace {

inline const utils::log::Logger kLog{"plovrek::server::app"};

boost::asio::awaitable<http::Response> metrics_route(http::Request, http::RequestContext) {
  co_return co_await routes::metrics::handle_metrics();
}

}  // namespace

std::expected<std::shared_ptr<const Router>, error::ErrorChain> create_router_with_state_and_auth(
    AppState state, const std::optional<config::schema::AuthConfig>& auth) {
  Router api = routes::chat_completions::router(std::move(state));
  if (auth) {
    if (!auth->enabled) {
      kLog.info("Authentication is disabled in configuration");
    } else {
      // Serving the API open when the configuration asks for tokens would be worse than not
      // starting.
      return std::unexpected(error::ErrorChain::message("Authentication is not available yet"));
    }
  }
  Router router;
  router.merge(std::move(api));
  Router metrics;
  metrics.add("GET", "/metrics", metrics_route);
  router.merge(std::move(metrics));
  return std::make_shared<const Router>(std::move(router));
}

}  // namespace plovrek::server::app
