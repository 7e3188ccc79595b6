/*
 * Writes a chat request straight to JSON text with sorted keys. The request's extras are checked
 * first; then each object is written by naming its fixed members in ascending key order while
 * KeyOrderObject places the extra members among them. Function and tool call objects have no
 * extras here and are appended by hand, in the same order. A new fixed member must be put at its
 * sorted place, or the text no longer matches that of to_value().
 */
#include "chat/key_order_write.hpp"

#include <algorithm>

#include "utils/json/write.hpp"

namespace plovrek::chat {
namespace {

using utils::json::KeyOrderObject;
using utils::json::write_float;
using utils::json::write_string;

// The members of an `extra`, or null for none.
const nlohmann::json::object_t* extra_members(const nlohmann::json& extra) {
  // The pointer refers into `extra` and copies nothing, so `extra` must stay alive and unchanged
  // while the object is written.
  return extra.is_object() ? &extra.get_ref<const nlohmann::json::object_t&>() : nullptr;
}

// Null passes as an extra without members.
bool flattens(const nlohmann::json& extra) { return extra.is_null() || extra.is_object(); }

void write_function(const ToolCallFunction& function, std::string& out) {
  out.append("{\"arguments\":");
  write_string(function.arguments, out);
  out.append(",\"name\":");
  write_string(function.name, out);
  out.push_back('}');
}

void write_tool_calls_in_key_order(const std::vector<ToolCall>& calls, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"function\":");
    write_function(calls[i].function, out);
    out.append(",\"id\":");
    write_string(calls[i].id, out);
    out.append(",\"type\":");
    write_string(calls[i].type, out);
    out.push_back('}');
  }
  out.push_back(']');
}

void write_content(const MessageContent& content, std::string& out) {
  if (const auto* text = std::get_if<std::string>(&content.value)) {
    write_string(*text, out);
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(content.value)) {
    if (!first) out.push_back(',');
    first = false;
    // One object per part, closed by finish(), so the extras of one part cannot mix with those of
    // the next.
    KeyOrderObject object(extra_members(part.extra), out);
    object.member("type", [&](std::string& o) { write_string(part.type, o); });
    object.finish();
  }
  out.push_back(']');
}

void write_message(const ChatMessage& message, std::string& out) {
  KeyOrderObject object(extra_members(message.extra), out);
  if (message.content) {
    object.member("content", [&](std::string& o) { write_content(*message.content, o); });
  }
  object.member("role", [&](std::string& o) { write_string(role_name(message.role), o); });
  // tool_call_id precedes tool_calls because '_' sorts before 's' in byte order.
  if (message.tool_call_id) {
    object.member("tool_call_id", [&](std::string& o) { write_string(*message.tool_call_id, o); });
  }
  if (message.tool_calls) {
    object.member("tool_calls",
                  [&](std::string& o) { write_tool_calls_in_key_order(*message.tool_calls, o); });
  }
  object.finish();
}

// Whether every `extra` of the request can be flattened, as to_value() requires.
bool all_extras_flatten(const ChatCompletionRequest& request) {
  // Looks at the extras of the request, of each message and of each content part. Content that is
  // plain text, or absent, has no parts to check.
  if (!flattens(request.extra)) return false;
  return std::ranges::all_of(request.messages, [](const ChatMessage& message) {
    if (!flattens(message.extra)) return false;
    if (!message.content) return true;
    const auto* parts = std::get_if<std::vector<ContentPart>>(&message.content->value);
    return parts == nullptr || std::ranges::all_of(*parts, [](const ContentPart& part) {
             return flattens(part.extra);
           });
  });
}

}  // namespace

bool write_in_key_order(const ChatCompletionRequest& request, std::string& out,
                        std::vector<utils::json::MemberSpan>* members) {
  // Has to come before the first append: the writers below report no errors, and nothing would
  // take back text already in `out`.
  if (!all_extras_flatten(request)) return false;
  const nlohmann::json::object_t* extra = extra_members(request.extra);
  // Room for the texts and some markup, so that the text grows once or not at all.
  std::size_t estimate = out.size() + 256 + request.model.size();
  // An 800-byte text counts 48 + 800 + 100, the last eighth being room for escapes. Part lists,
  // tool calls and extras are not measured; with those the string may still grow while writing.
  for (const auto& message : request.messages) {
    estimate += 48;
    if (!message.content) continue;
    if (const auto* text = std::get_if<std::string>(&message.content->value)) {
      estimate += text->size() + text->size() / 8;
    }
  }
  out.reserve(estimate);
  // Reserves beyond the spans already in the vector, with room for the seven fixed members and the
  // extra ones.
  if (members != nullptr) members->reserve(members->size() + 8 + (extra ? extra->size() : 0));
  KeyOrderObject object(extra, out, members);
  // An unset option yields no member at all, not a null.
  const auto unsigned_member = [&](std::string_view key, const std::optional<std::uint32_t>& v) {
    if (v) object.member(key, [&](std::string& o) { o.append(std::to_string(*v)); });
  };
  const auto float_member = [&](std::string_view key, const std::optional<double>& v) {
    if (v) object.member(key, [&](std::string& o) { write_float(*v, o); });
  };
  unsigned_member("max_completion_tokens", request.max_completion_tokens);
  unsigned_member("max_tokens", request.max_tokens);
  // Written even for an empty list, as [], since messages and model are not optional.
  object.member("messages", [&](std::string& o) {
    o.push_back('[');
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
      if (i > 0) o.push_back(',');
      write_message(request.messages[i], o);
    }
    o.push_back(']');
  });
  object.member("model", [&](std::string& o) { write_string(request.model, o); });
  if (request.stream) {
    object.member("stream", [&](std::string& o) { o.append(*request.stream ? "true" : "false"); });
  }
  float_member("temperature", request.temperature);
  float_member("top_p", request.top_p);
  object.finish();
  return true;
}

}  // namespace plovrek::chat
