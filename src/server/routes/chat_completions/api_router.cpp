/*
 * Builds the router by binding its routes to one shared, const application state. The POST
 * callbacks keep that state alive through the pointers they capture, and the second of them can
 * answer from the request head before the handler runs.
 */
#include "server/routes/chat_completions/api_router.hpp"

#include <boost/asio/awaitable.hpp>

#include "server/routes/chat_completions/admit.hpp"
#include "server/routes/chat_completions/handler.hpp"
#include "server/routes/usage.hpp"

namespace plovrek::server::routes::chat_completions {

Router router(AppState state) {
  Router api;
  // Moved once into a shared pointer, so both POST callbacks copy a pointer and not the state.
  auto shared = std::make_shared<const AppState>(std::move(state));
  api.add(
      "POST", "/v1/chat/completions",
      [shared](http::Request request, http::RequestContext context) {
        return handle_chat_completions(shared, std::move(request), std::move(context));
      },
      /*behind_auth=*/true,
      [shared](const http::Request&, http::RequestContext& context) {
        return refuse_over_quota(*shared, user_of(context));
      },
      /*answers_body_errors=*/true, /*calls_upstream=*/true);
  usage::UsageRouteState usage_state;
  usage_state.store = shared->usage_store;
  // The database handle keeps its default when persistence is not configured; the usage route is
  // added either way.
  if (shared->usage_persistence) usage_state.db = shared->usage_persistence->db;
  api.add("GET", "/v1/usage", usage::make_usage_handler(std::move(usage_state)),
          /*behind_auth=*/true);
  return api;
}

}  // namespace plovrek::server::routes::chat_completions
