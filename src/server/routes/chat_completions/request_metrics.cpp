/*
 * Adds answered chat requests to the request counter, labelled with status and user, and tracks
 * the error type as well when a request is refused.
 */
#include "server/routes/chat_completions/request_metrics.hpp"

#include <string>

#include "metrics/collectors.hpp"
#include "server/routes/chat_completions/errors.hpp"

namespace plovrek::server::routes::chat_completions {

void record_request_metrics(unsigned status, std::string_view user_id) {
  metrics::collectors::increment_requests_total("POST", std::to_string(status),
                                                "/v1/chat/completions", user_id);
}

// The counted status is the argument, not `answer.status`, so callers must keep the two equal.
http::Response refuse(const Exchange& exchange, unsigned status, std::string_view error_type,
                      http::Response answer) {
  track_error(exchange.state, exchange.user_id, error_type);
  record_request_metrics(status, exchange.user_id);
  return answer;
}

http::Response answered(const Exchange& exchange, http::Response answer) {
  record_request_metrics(answer.status, exchange.user_id);
  return answer;
}

}  // namespace plovrek::server::routes::chat_completions
