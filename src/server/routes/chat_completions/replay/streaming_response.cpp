/*
 * Turns an answer that is already complete into server-sent events for a client that asked to
 * stream. Both builders fill chunk records, render them to `data:` event strings in sending order,
 * and hand the finished list to event_stream, which wraps it in a 200 response.
 * build_streaming_response works from typed fields and yields a single choice; replay_answer reads
 * the answer's JSON and copes with members that are absent or of another type. In both, message
 * chunks precede finish chunks, then come the optional usage chunk and the [DONE] event.
 */
#include "server/routes/chat_completions/replay/streaming_response.hpp"

#include "server/routes/chat_completions/replay/chunk.hpp"

namespace plovrek::server::routes::chat_completions::replay {

namespace {

std::string data_event(const ChatCompletionChunk& chunk) {
  std::string out = "data: ";
  chunk.write_to(out);
  // The blank line is what ends a server-sent event. One `data:` line is enough because compact
  // JSON escapes newlines inside strings, so the payload has no raw line break.
  out.append("\n\n");
  return out;
}

std::vector<ToolCallDelta> tool_call_deltas(const std::vector<chat::ToolCall>& calls) {
  std::vector<ToolCallDelta> deltas;
  deltas.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    deltas.push_back(ToolCallDelta{static_cast<std::uint32_t>(i), calls[i].to_value()});
  }
  return deltas;
}

// The tool calls of an answer's message as it holds them, each under its position in the list
// (one object in place of a list is the list of it). Elements that are not objects are no calls
// and are left out; no list, or none left, is none.
std::optional<std::vector<ToolCallDelta>> answer_tool_calls(const nlohmann::json& message) {
  auto calls = message.find("tool_calls");
  if (calls == message.end()) return std::nullopt;
  std::vector<ToolCallDelta> deltas;
  if (calls->is_object()) {
    deltas.push_back(ToolCallDelta{0, *calls});
  } else if (calls->is_array()) {
    for (std::size_t i = 0; i < calls->size(); ++i) {
      const nlohmann::json& call = (*calls)[i];
      // A skipped element still uses up its position: [call, 5, call] gives indexes 0 and 2, not 0
      // and 1.
      if (call.is_object()) deltas.push_back(ToolCallDelta{static_cast<std::uint32_t>(i), call});
    }
  }
  if (deltas.empty()) return std::nullopt;
  return deltas;
}

// The pointer leads into `object` and is valid only while that value lives unchanged; null stands
// for a missing member, one that is not a string, or a value that is not an object.
const std::string* string_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

// A member of an object other than null, copied.
std::optional<nlohmann::json> non_null_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return *found;
}

http::Response event_stream(std::vector<std::string> events) {
  http::Headers headers;
  headers.push_back({"content-type", "text/event-stream"});
  headers.push_back({"cache-control", "no-cache"});
  return http::Response::stream(
      200, std::move(headers),
      http::StreamBody{http::make_finished_chunks(std::move(events)), kEventStreamKeepAlive});
}

}  // namespace

http::Response build_streaming_response(std::string id, std::string model, std::uint64_t created,
                                        std::string content,
                                        std::optional<std::vector<chat::ToolCall>> tool_calls,
                                        chat::FinishReason finish_reason,
                                        std::optional<nlohmann::json> usage) {
  ChatCompletionDelta delta;
  delta.role = chat::MessageRole::Assistant;
  if (!content.empty()) delta.content = std::move(content);
  // A present but empty list stays present here, whereas answer_tool_calls turns an empty list
  // into none.
  if (tool_calls) delta.tool_calls = tool_call_deltas(*tool_calls);

  ChatCompletionChunk message{.id = std::move(id), .created = created, .model = std::move(model)};
  // Both copies are taken before a choice is added, so the three chunks share id, creation time
  // and model, and the usage chunk keeps its empty choices list.
  ChatCompletionChunk finish = message;
  ChatCompletionChunk usage_chunk = message;
  message.choices.push_back(ChatCompletionChunkChoice{.index = 0, .delta = std::move(delta)});
  finish.choices.push_back(ChatCompletionChunkChoice{
      .index = 0, .finish_reason = chat::finish_reason_to_value(finish_reason)});

  std::vector<std::string> events{data_event(message), data_event(finish)};
  if (usage) {
    usage_chunk.usage = std::move(usage);
    events.push_back(data_event(usage_chunk));
  }
  events.push_back("data: [DONE]\n\n");
  return event_stream(std::move(events));
}

http::Response replay_answer(const nlohmann::json& answer, std::string id, std::string model,
                             std::uint64_t created, std::optional<nlohmann::json> usage) {
  // The arguments serve as fallbacks. A `created` that is negative, fractional or a string is not
  // taken, and the caller's time stays.
  if (const std::string* own = string_member(answer, "id")) id = *own;
  if (auto found = answer.find("created"); found != answer.end() && found->is_number_unsigned()) {
    created = found->get<std::uint64_t>();
  }
  // One choice per chunk, as an upstream streams several choices; every chunk carries the
  // answer's service tier and fingerprint, as an upstream's stream does.
  ChatCompletionChunk empty{.id = std::move(id), .created = created, .model = std::move(model)};
  empty.service_tier = non_null_member(answer, "service_tier");
  empty.system_fingerprint = non_null_member(answer, "system_fingerprint");
  std::vector<std::string> events;
  // Finish events are held back until the loop ends, so two choices go out as message 0, message
  // 1, finish 0, finish 1.
  std::vector<std::string> finishes;
  // Throws when the answer is not an object or has no `choices`, so callers check first, as
  // respond() does through is_completion.
  const auto& choices = answer.at("choices");
  for (std::size_t position = 0; position < choices.size(); ++position) {
    const nlohmann::json& choice = choices[position];
    auto index = static_cast<std::uint32_t>(position);
    // The range is tested before the cast, since 4294967296 would wrap to 0 and clash with the
    // first choice. An index that is too large, negative or missing leaves the position in use.
    if (auto found = choice.is_object() ? choice.find("index") : choice.end();
        choice.is_object() && found != choice.end() && found->is_number_unsigned() &&
        found->get<std::uint64_t>() <= 0xFFFFFFFFull) {
      index = static_cast<std::uint32_t>(found->get<std::uint64_t>());
    }
    // Stays null when the choice has no message object; the choice then still gets its two events,
    // the first with just the role in its delta.
    const nlohmann::json* message = nullptr;
    if (choice.is_object()) {
      if (auto found = choice.find("message"); found != choice.end() && found->is_object()) {
        message = &*found;
      }
    }
    ChatCompletionDelta delta;
    delta.role = chat::MessageRole::Assistant;
    if (message != nullptr) {
      if (const std::string* content = string_member(*message, "content");
          content != nullptr && !content->empty()) {
        delta.content = *content;
      }
      // Unlike content, a refusal is passed on even when it is an empty string.
      if (const std::string* refusal = string_member(*message, "refusal")) {
        delta.refusal = *refusal;
      }
      delta.tool_calls = answer_tool_calls(*message);
    }
    // The upstream's own finish reason, whatever it says beside the tool calls; only a choice
    // that gives none finishes with "stop".
    std::optional<nlohmann::json> finish_reason = non_null_member(choice, "finish_reason");
    if (!finish_reason) finish_reason = nlohmann::json("stop");
    ChatCompletionChunk chunk = empty;
    // The content's log probabilities travel with the content, as in an upstream's stream.
    chunk.choices.push_back(
        ChatCompletionChunkChoice{.index = index,
                                  .delta = std::move(delta),
                                  .logprobs = non_null_member(choice, "logprobs")});
    events.push_back(data_event(chunk));
    // The chunk is reused once its message event has been rendered. Replacing its one choice drops
    // the delta and the logprobs, so the finish event carries just the index and the reason.
    chunk.choices.front() =
        ChatCompletionChunkChoice{.index = index, .finish_reason = std::move(finish_reason)};
    finishes.push_back(data_event(chunk));
  }
  for (auto& finish : finishes) events.push_back(std::move(finish));
  if (usage) {
    // `empty` never received a choice, so this chunk has an empty choices list but the same id,
    // service tier and fingerprint as the others.
    ChatCompletionChunk usage_chunk = empty;
    usage_chunk.usage = std::move(usage);
    events.push_back(data_event(usage_chunk));
  }
  events.push_back("data: [DONE]\n\n");
  return event_stream(std::move(events));
}

}  // namespace plovrek::server::routes::chat_completions::replay
