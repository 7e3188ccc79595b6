#pragma once

#include "models/caller/upstream_body.hpp"
#include "server/routes/chat_completions/exchange.hpp"

namespace plovrek::server::routes::chat_completions {

// The exchange's upstream body, which it shares. When the routed model declares a
// window, fit() fitted the request to it, and the body says so.
models::UpstreamBody upstream_body(const Exchange& exchange);

}  // namespace plovrek::server::routes::chat_completions
