#pragma once

#include <string>
#include <unordered_map>

#include "server/http/request.hpp"

namespace plovrek::server::routes::chat_completions {

// Plugin response headers, set after the cost headers so they override them; an invalid name or
// value is skipped with a warning.
void apply_response_header_mutations(
    http::Headers& headers, const std::unordered_map<std::string, std::string>& plugin_headers);

}  // namespace plovrek::server::routes::chat_completions
