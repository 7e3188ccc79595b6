#pragma once

#include <chrono>
#include <string_view>

#include "server/http/request_context.hpp"
#include "server/http/response.hpp"

namespace plovrek::server::routes::chat_completions {

// Whether the client of a request left (closed its connection, reset its stream) before its
// answer: the upstream call it was waiting for was cancelled for it, and its failure is not the
// upstream's.
bool client_gone(const http::RequestContext& context);

// Records a request whose client left before the answer: counted under status 499 (a proxy's
// "client closed request"), with no model error, no error count and no usage; one INFO line.
// The answer it gives back is for nobody.
http::Response record_client_gone(std::string_view request_id, std::string_view model,
                                  std::string_view user_id,
                                  std::chrono::steady_clock::time_point started);

}  // namespace plovrek::server::routes::chat_completions
