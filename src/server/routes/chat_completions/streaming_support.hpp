#pragma once

#include <nlohmann/json.hpp>

#include "routing/decision_engine.hpp"
#include "routing/plugins/executor.hpp"

// Whether a stream request passes the upstream's stream through, and its body when it is served
// buffered instead.
namespace plovrek::server::routes::chat_completions {

// False for the parallel strategy and for decisions with plugins that need the whole answer.
bool decision_supports_streaming(const routing::DecisionResult& decision,
                                 const routing::plugins::PluginExecutor& plugins);

// "stream": false and no "stream_options" on an object; other values are left as they are.
void make_payload_non_streaming(nlohmann::json& body);

}  // namespace plovrek::server::routes::chat_completions
