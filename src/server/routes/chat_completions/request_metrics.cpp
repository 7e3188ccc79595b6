#include "server/routes/chat_completions/request_metrics.hpp"

#include <string>

#include "metrics/collectors.hpp"

namespace plovrek::server::routes::chat_completions {

void record_request_metrics(unsigned status, std::string_view user_id) {
  metrics::collectors::increment_requests_total("POST", std::to_string(status),
                                                "/v1/chat/completions", user_id);
}

}  // namespace plovrek::server::routes::chat_completions
