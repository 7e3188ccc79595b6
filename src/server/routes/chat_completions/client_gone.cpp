/*
 * Tells whether a request was cancelled and closes the account of one that was, with a log line, a
 * status count and an empty answer. Callers ask client_gone first and return the recorded response
 * in place of an error, which keeps cancelled calls out of the error metrics.
 */
#include "server/routes/chat_completions/client_gone.hpp"

#include <fmt/format.h>

#include <string>

#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "utils/log.hpp"

namespace plovrek::server::routes::chat_completions {

namespace {

// The status proxies record for a request whose client closed the connection first.
constexpr unsigned kClientClosedRequest = 499;

}  // namespace

bool client_gone(const http::RequestContext& context) {
  // A request without a cancellation handle counts as still connected.
  return context.cancellation && context.cancellation->cancelled();
}

http::Response record_client_gone(std::string_view request_id, std::string_view model,
                                  std::string_view user_id,
                                  std::chrono::steady_clock::time_point started) {
  // Measured on the steady clock, so wall-clock changes cannot skew it, and written to the
  // millisecond: 1.5 seconds is logged as 1.500.
  const std::string elapsed = fmt::format(
      "{:.3f}", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  kRouteLog.info("Client closed the request before the answer",
                 {{"request_id", request_id}, {"model", model}, {"elapsed_seconds", elapsed}});
  record_request_metrics(kClientClosedRequest, user_id);
  return http::Response::empty(kClientClosedRequest);
}

}  // namespace plovrek::server::routes::chat_completions
