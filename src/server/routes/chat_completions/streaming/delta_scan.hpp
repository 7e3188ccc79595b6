#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace plovrek::server::routes::chat_completions::streaming {

// The answer text bytes of a streamed chat-completion chunk, as inspect_streamed_chunk counts them
// from the parsed value (the decoded deltas' content, refusal, reasoning, reasoning_content and
// tool call names and arguments), counted over the text without building a value. Empty whenever
// the scan cannot vouch for the parser's reading: text that may not be JSON, a usage report, an
// `error` member at the top (a possible error report), a member of interest given twice, an escaped
// key, a number the parser might read otherwise, deep nesting or a long text. The caller then
// inspects the parsed value instead.
std::optional<std::uint64_t> scan_delta_bytes(std::string_view text);

}  // namespace plovrek::server::routes::chat_completions::streaming
