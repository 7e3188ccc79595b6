#pragma once

#include <string>
#include <unordered_map>

#include "routing/plugins/plugin.hpp"
#include "server/http/request.hpp"

// The headers the plugins see of a request and the headers they set on its answer.
namespace plovrek::server::routes::chat_completions {

// Lower-case names; values of visible ASCII and tabs only; the last duplicate wins.
routing::plugins::HeaderMap plugin_request_headers(const http::Headers& headers);

// Plugin response headers, set after the cost headers so they override them; an invalid name or
// value is skipped with a warning.
void apply_response_header_mutations(
    http::Headers& headers, const std::unordered_map<std::string, std::string>& plugin_headers);

}  // namespace plovrek::server::routes::chat_completions
