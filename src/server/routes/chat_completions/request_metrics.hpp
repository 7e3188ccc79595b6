#pragma once

#include <string_view>

#include "server/http/response.hpp"
#include "server/routes/chat_completions/exchange.hpp"

// How a request of the chat route is counted when it is answered.
namespace plovrek::server::routes::chat_completions {

// Counts one request of the chat route under the status it was answered with.
void record_request_metrics(unsigned status, std::string_view user_id);

// Counts the refused request under `error_type` and its status; gives back its answer.
http::Response refuse(const Exchange& exchange, unsigned status, std::string_view error_type,
                      http::Response answer);

// Counts the request under the status of its answer; gives back the answer.
http::Response answered(const Exchange& exchange, http::Response answer);

}  // namespace plovrek::server::routes::chat_completions
