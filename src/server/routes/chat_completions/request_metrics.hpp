#pragma once

#include <string_view>

namespace plovrek::server::routes::chat_completions {

// Counts one request of the chat route under the status it was answered with.
void record_request_metrics(unsigned status, std::string_view user_id);

}  // namespace plovrek::server::routes::chat_completions
