#include "server/routes/chat_completions/api_router.hpp"

#include <boost/asio/awaitable.hpp>

#include "server/routes/chat_completions/admit.hpp"
#include "server/routes/chat_completions/handler.hpp"
#include "server/routes/usage.hpp"

namespace plovrek::server::routes::chat_completions {

Router router(AppState state) {
  Router api;
  auto shared = std::make_shared<const AppState>(state);
  api.add(
      "POST", "/v1/chat/completions",
      [shared](http::Request request, http::RequestContext context) {
        return handle_chat_completions(shared, std::move(request), std::move(context));
      },
      /*behind_auth=*/true,
      [state](const http::Request&, http::RequestContext& context) {
        return refuse_over_quota(state, user_of(context));
      },
      /*answers_body_errors=*/true);
  usage::UsageRouteState usage_state;
  usage_state.store = state.usage_store;
  if (state.usage_persistence) usage_state.db = state.usage_persistence->db;
  api.add("GET", "/v1/usage", usage::make_usage_handler(std::move(usage_state)),
          /*behind_auth=*/true);
  return api;
}

}  // namespace plovrek::server::routes::chat_completions
