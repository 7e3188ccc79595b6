#include "metrics/collectors.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/step_support.hpp"
#include "server/routes/chat_completions/steps.hpp"

namespace plovrek::server::routes::chat_completions {

Finished admit(Exchange& x) {
  if (x.context.user) x.user_id = x.context.user->user_id;
  if (!x.state.usage_store || !x.state.usage_store->over_quota(x.user_id)) return std::nullopt;
  kRouteLog.warn("Request rejected: user is over quota", {{"user_id", x.user_id}});
  metrics::collectors::increment_quota_exceeded(x.user_id);
  return answered(x, error_response(429, chat::ErrorResponse::insufficient_quota(
                                             "You have exceeded your usage quota for the "
                                             "current period.")));
}

}  // namespace plovrek::server::routes::chat_completions
