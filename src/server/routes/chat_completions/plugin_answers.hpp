#pragma once

#include "server/routes/chat_completions/steps.hpp"

namespace plovrek::server::routes::chat_completions {

// The client's answer to a request that a hook answered instead of the model: a jailbreak or PII
// block, or a semantic-cache hit.
Finished answer_from_plugins(Exchange& exchange, routing::plugins::Respond respond);

}  // namespace plovrek::server::routes::chat_completions
