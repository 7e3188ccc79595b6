/*
 * Reads each data chunk of a stream for what the accounting needs and tells the forwarding what
 * kind of chunk it was. A chunk first goes through the text scan, which can settle it without a
 * parse; otherwise the event's parsed value is checked for an error report, then for delta text,
 * then for usage. Results add up in the caller's tally across the stream, so each chunk must be
 * inspected once.
 */
#include "server/routes/chat_completions/streaming/inspect.hpp"

#include <nlohmann/json.hpp>

#include "routing/strategies/first_chunk.hpp"
#include "server/cost/answer_usage.hpp"
#include "server/routes/chat_completions/streaming/delta_scan.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

namespace {

using nlohmann::json;

// Size of the decoded UTF-8 string, so "é" counts 2; a missing key or a value of another type,
// null included, counts 0.
std::uint64_t string_bytes(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
}

// Accepts 0 and up; a negative number, a fraction such as 12.5 or a string is no count.
bool is_count(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return false;
  return it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
}

std::uint64_t delta_bytes(const json& delta) {
  if (!delta.is_object()) return 0;
  std::uint64_t bytes = 0;
  for (const char* key : {"content", "refusal", "reasoning", "reasoning_content"}) {
    bytes += string_bytes(delta, key);
  }
  if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      auto function = call.find("function");
      if (function == call.end() || !function->is_object()) continue;
      bytes += string_bytes(*function, "name") + string_bytes(*function, "arguments");
    }
  }
  return bytes;
}

}  // namespace

ChunkKind inspect_streamed_chunk(const models::sse::SseEvent& event, StreamTally& tally,
                                 std::uint32_t prompt_estimate) {
  // Most chunks carry answer text only: counted over their text, they need no parse. The scan
  // leaves every chunk with a top-level `error` to the parse below.
  if (!event.is_parsed()) {
    // Tests for a result, not for a positive one: a scan that vouches for 0 bytes also ends the
    // inspection here.
    if (auto bytes = scan_delta_bytes(event.text)) {
      tally.forwarded_bytes += *bytes;
      return ChunkKind::Answer;
    }
  }
  const json* parsed = event.json();
  if (parsed == nullptr || !parsed->is_object()) return ChunkKind::Answer;
  // Checked before anything is counted, so an error report leaves the tally as it was.
  if (routing::strategies::find_streamed_error(event)) return ChunkKind::Error;
  const json& chunk = *parsed;

  auto choices = chunk.find("choices");
  bool has_choices = choices != chunk.end() && choices->is_array() && !choices->empty();
  if (has_choices) {
    for (const auto& choice : *choices) {
      if (!choice.is_object()) continue;
      if (auto delta = choice.find("delta"); delta != choice.end()) {
        tally.forwarded_bytes += delta_bytes(*delta);
      }
    }
  }

  auto usage = chunk.find("usage");
  // A null usage counts as no report, not as a malformed one.
  if (usage == chunk.end() || usage->is_null()) return ChunkKind::Answer;
  if (!usage->is_object()) {
    tally.malformed_usage = true;
    return ChunkKind::Answer;
  }
  bool prompt = is_count(*usage, "prompt_tokens");
  bool completion = is_count(*usage, "completion_tokens");
  // One valid count is enough to take the report, and a later one replaces it.
  if (prompt || completion) {
    tally.usage = cost::extract_token_usage(chunk, prompt_estimate);
    if (!prompt) tally.prompt_missing = true;
  } else {
    tally.malformed_usage = true;
  }
  return has_choices ? ChunkKind::Answer : ChunkKind::UsageOnly;
}

}  // namespace plovrek::server::routes::chat_completions::streaming
