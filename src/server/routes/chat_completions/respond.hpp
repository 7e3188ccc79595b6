#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "chat/response.hpp"
#include "server/routes/chat_completions/exchange.hpp"
#include "server/routes/chat_completions/response_fields.hpp"

namespace plovrek::server::routes::chat_completions {

// An answer with the value as its JSON body.
http::Response json_answer(unsigned status, const nlohmann::json& body);

// The answer under this request's id and `model`: JSON, or replayed as events to a stream
// request; counted under its status. A JSON answer that cannot be written is a 500 whose message
// begins with `failure`.
http::Response build_answer(Exchange& exchange, const std::string& model, ResponseFields& fields,
                            chat::Usage usage, std::string_view failure);

}  // namespace plovrek::server::routes::chat_completions
