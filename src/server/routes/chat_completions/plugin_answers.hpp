#pragma once

#include "server/routes/chat_completions/steps.hpp"

namespace plovrek::server::routes::chat_completions {

// The answer a request hook gave instead of the model: a jailbreak or PII block, or a
// semantic-cache hit; empty when the hooks let the request through.
Finished answer_from_plugins(Exchange& exchange);

}  // namespace plovrek::server::routes::chat_completions
