#pragma once

#include "server/routes/chat_completions/steps.hpp"

namespace plovrek::server::routes::chat_completions {

// The client's answer to a request that a hook answered instead of the model, sent as the
// answer's form, headers and log line describe.
Finished answer_from_plugins(Exchange& exchange, routing::plugins::Respond respond);

}  // namespace plovrek::server::routes::chat_completions
