#include "server/routes/chat_completions/api_router.hpp"

#include <boost/asio/awaitable.hpp>

#include "server/routes/chat_types/error_response.hpp"
#include "server/routes/usage.hpp"

namespace plovrek::server::routes::chat_completions {

namespace {

http::Response internal_error(std::string message) {
  auto value = chat_types::ErrorResponse::internal_error(std::move(message)).to_value();
  if (!value) return http::Response::json(500, std::string(chat_types::kFallbackErrorBody));
  return http::Response::json(500, value->dump());
}

// Stands in for the chat pipeline until it is wired in.
boost::asio::awaitable<http::Response> chat_not_available(http::Request, http::RequestContext) {
  co_return internal_error("Chat completions are not available yet");
}

}  // namespace

Router router(AppState state) {
  Router api;
  api.add("POST", "/v1/chat/completions", chat_not_available, /*behind_auth=*/true);
  usage::UsageRouteState usage_state;
  usage_state.store = state.usage_store;
  if (state.usage_persistence) usage_state.db = state.usage_persistence->db;
  api.add("GET", "/v1/usage", usage::make_usage_handler(std::move(usage_state)),
          /*behind_auth=*/true);
  return api;
}

}  // namespace plovrek::server::routes::chat_completions
