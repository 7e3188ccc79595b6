#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat/response.hpp"
#include "chat/tool_call.hpp"
#include "server/http/response.hpp"

namespace plovrek::server::routes::chat_completions::replay {

// Idle time after which an event-stream body sends the keep-alive comment.
inline constexpr std::chrono::seconds kEventStreamKeepAlive{15};

// A whole answer replayed to a streaming client as three events: the message (role, content
// unless empty, tool calls when present), the finish reason, and [DONE]. With `usage` (the
// answer's usage, for a request that asked stream_options.include_usage) a chunk with no choices
// and that usage comes before [DONE], as an upstream's own stream ends. Status 200 with exactly
// content-type text/event-stream and cache-control no-cache; callers add their own headers.
http::Response build_streaming_response(std::string id, std::string model, std::uint64_t created,
                                        std::string content,
                                        std::optional<std::vector<chat::ToolCall>> tool_calls,
                                        chat::FinishReason finish_reason,
                                        std::optional<nlohmann::json> usage = std::nullopt);

// A whole chat-completion answer replayed, the same answer re-expressed as chunks: for every
// choice, under its own index, the message (role, content unless empty, refusal, and every tool
// call as the answer holds it, ids, types and arguments untouched, each under its position) with
// the choice's logprobs; then every choice's own finish reason as given ("stop" when it gives
// none); the usage chunk as above; [DONE]. Id and created are the answer's (`id` and `created`
// when it has none), `model` names the answering model; every chunk carries the answer's
// service_tier and system_fingerprint when it has them.
http::Response replay_answer(const nlohmann::json& answer, std::string id, std::string model,
                             std::uint64_t created, std::optional<nlohmann::json> usage);

}  // namespace plovrek::server::routes::chat_completions::replay
