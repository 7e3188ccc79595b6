#pragma once

#include <nlohmann/json.hpp>

#include "chat/response.hpp"

// The usage member a client asks for and is given.
namespace plovrek::server::routes::chat_completions {

// Whether a request's members ask for the closing usage chunk (stream_options.include_usage true).
bool asks_for_usage(const nlohmann::json& members);

// The usage object as a buffered answer writes it.
nlohmann::json usage_value(const chat::Usage& usage);

}  // namespace plovrek::server::routes::chat_completions
