/*
 * Writes the chunks of a replayed chat completion as compact JSON, straight into a string and
 * without building a JSON tree. Each level appends its own braces and hands the same string to the
 * level below: chunk, choice, delta, tool call. Nothing clears the string, so a caller can write
 * after text it already holds. Optional members that are unset are left out rather than written as
 * null.
 */
#include "server/routes/chat_completions/replay/chunk.hpp"

#include "utils/json/write.hpp"

namespace plovrek::server::routes::chat_completions::replay {

using utils::json::write_string;

void ToolCallDelta::write_to(std::string& out) const {
  out.append("{\"index\":");
  out.append(std::to_string(index));
  // A call that is not an object contributes nothing, which leaves just the index.
  if (call.is_object()) {
    for (const auto& [key, value] : call.items()) {
      // The position written above wins; copying the call's own `index` as well would put the key
      // in the object twice.
      if (key == "index") continue;
      out.push_back(',');
      write_string(key, out);
      out.push_back(':');
      utils::json::write(value, out);
    }
  }
  out.push_back('}');
}

void ChatCompletionDelta::write_to(std::string& out) const {
  out.push_back('{');
  bool first = true;
  // Places the comma before every member but the first, since any of them may be absent. The name
  // is not escaped, so it must be a plain literal.
  auto member = [&](const char* name) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(name);
    out.append("\":");
  };
  if (role) {
    member("role");
    write_string(chat::role_name(*role), out);
  }
  if (content) {
    member("content");
    write_string(*content, out);
  }
  if (refusal) {
    member("refusal");
    write_string(*refusal, out);
  }
  // A list that is set but empty is still written, as `[]`.
  if (tool_calls) {
    member("tool_calls");
    out.push_back('[');
    for (std::size_t i = 0; i < tool_calls->size(); ++i) {
      if (i > 0) out.push_back(',');
      (*tool_calls)[i].write_to(out);
    }
    out.push_back(']');
  }
  // With no member set the delta comes out as `{}`; with only the content "Hi" it is
  // `{"content":"Hi"}`.
  out.push_back('}');
}

void ChatCompletionChunkChoice::write_to(std::string& out) const {
  out.append("{\"index\":");
  out.append(std::to_string(index));
  out.append(",\"delta\":");
  delta.write_to(out);
  if (logprobs) {
    out.append(",\"logprobs\":");
    utils::json::write(*logprobs, out);
  }
  if (finish_reason) {
    out.append(",\"finish_reason\":");
    utils::json::write(*finish_reason, out);
  }
  out.push_back('}');
}

void ChatCompletionChunk::write_to(std::string& out) const {
  out.append("{\"id\":");
  write_string(id, out);
  out.append(",\"object\":");
  write_string(object, out);
  out.append(",\"created\":");
  out.append(std::to_string(created));
  out.append(",\"model\":");
  write_string(model, out);
  if (service_tier) {
    out.append(",\"service_tier\":");
    utils::json::write(*service_tier, out);
  }
  if (system_fingerprint) {
    out.append(",\"system_fingerprint\":");
    utils::json::write(*system_fingerprint, out);
  }
  // Written even without choices, so a chunk that carries only usage still has an empty array
  // here.
  out.append(",\"choices\":[");
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out.push_back(',');
    choices[i].write_to(out);
  }
  out.push_back(']');
  if (usage) {
    out.append(",\"usage\":");
    utils::json::write(*usage, out);
  }
  out.push_back('}');
}

std::string ChatCompletionChunk::to_text() const {
  std::string out;
  write_to(out);
  return out;
}

}  // namespace plovrek::server::routes::chat_completions::replay
