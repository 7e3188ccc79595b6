/*
 * Settles which user a request counts under and ends the request with a 429 when the usage store
 * reports that user over quota. An empty optional means the request may go on, both from the quota
 * check and from the step built on it.
 */
#include "server/routes/chat_completions/admit.hpp"

#include "metrics/collectors.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/steps.hpp"

namespace plovrek::server::routes::chat_completions {

std::optional<http::Response> refuse_over_quota(const AppState& state, const std::string& user_id) {
  // Without a usage store no quota is kept, so nobody is refused.
  if (!state.usage_store || !state.usage_store->over_quota(user_id)) return std::nullopt;
  kRouteLog.warn("Request rejected: user is over quota", {{"user_id", user_id}});
  plovrek::metrics::collectors::increment_quota_exceeded(user_id);
  record_request_metrics(429, user_id);
  return error_response(429, chat::ErrorResponse::insufficient_quota(
                                 "You have exceeded your usage quota for the current period."));
}

std::string user_of(const http::RequestContext& context) {
  return context.user ? context.user->user_id : "anonymous";
}

Finished admit(Exchange& x) {
  // Stored in the exchange first, since later steps label their metrics and errors with it.
  x.user_id = user_of(x.context);
  return refuse_over_quota(x.state, x.user_id);
}

}  // namespace plovrek::server::routes::chat_completions
