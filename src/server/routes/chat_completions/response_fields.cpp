/*
 * Reduces an upstream answer of whatever JSON shape to content, tool calls and a finish reason,
 * reading just the first choice. The lookup helpers return null for missing or mistyped members
 * instead of throwing, and their pointers lead into the answer, so it must outlive them. Tool
 * calls are taken as a whole list or not at all, and accepted calls settle the finish reason
 * before the upstream's own is looked at.
 */
#include "server/routes/chat_completions/response_fields.hpp"

#include <string_view>

#include "utils/json/write.hpp"

namespace plovrek::server::routes::chat_completions {

namespace {

using nlohmann::json;

// The element may be something other than an object; callers test that or go through
// string_member, which does.
const json* first_choice(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return nullptr;
  return &choices->front();
}

const std::string* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<chat::ToolCall> strict_tool_call(const json& element) {
  const std::string* id = string_member(element, "id");
  const std::string* type = string_member(element, "type");
  if (id == nullptr || type == nullptr) return std::nullopt;
  // `id` and `type` can only have been found on an object, so `element` is one here. Arguments
  // must be a string, so a call that gives them as a JSON object is rejected.
  auto function = element.find("function");
  if (function == element.end()) return std::nullopt;
  const std::string* name = string_member(*function, "name");
  const std::string* arguments = string_member(*function, "arguments");
  if (name == nullptr || arguments == nullptr) return std::nullopt;
  return chat::ToolCall{*id, *type, chat::ToolCallFunction{*name, *arguments}};
}

}  // namespace

std::optional<std::string> extract_content_from_model_response(const json& answer) {
  if (const json* choice = first_choice(answer); choice != nullptr && choice->is_object()) {
    if (auto message = choice->find("message"); message != choice->end() && message->is_object()) {
      if (auto content = message->find("content"); content != message->end()) {
        if (content->is_string()) return content->get<std::string>();
        // Null is a definite "no content" and ends the search. A missing content, or one of
        // another type such as an array, falls through to `text`, then to a top-level `content`,
        // and finally to the whole answer written as JSON text.
        if (content->is_null()) return std::nullopt;
      }
    }
    if (const std::string* text = string_member(*choice, "text")) return *text;
  }
  if (const std::string* content = string_member(answer, "content")) return *content;
  return utils::json::to_text(answer);
}

ResponseFields extract_response_fields_from_model_response(const json& answer) {
  ResponseFields fields;
  fields.content = extract_content_from_model_response(answer);
  const json* choice = first_choice(answer);
  if (choice != nullptr && choice->is_object()) {
    auto message = choice->find("message");
    if (message != choice->end() && message->is_object()) {
      auto calls = message->find("tool_calls");
      if (calls != message->end() && (calls->is_array() || calls->is_object())) {
        std::vector<chat::ToolCall> parsed;
        bool ok = true;
        auto take = [&](const json& element) {
          auto call = strict_tool_call(element);
          if (!call) {
            ok = false;
          } else {
            parsed.push_back(std::move(*call));
          }
        };
        if (calls->is_array()) {
          for (const auto& element : *calls) take(element);
        } else {
          take(*calls);
        }
        // One rejected element drops the list: two good calls beside one without an id yield no
        // tool calls, and neither does an empty list.
        if (ok && !parsed.empty()) fields.tool_calls = std::move(parsed);
      }
    }
  }
  // Accepted calls outrank the upstream's reason, so an answer that says "stop" or "length" beside
  // them still finishes with ToolCalls.
  if (fields.tool_calls) {
    fields.finish_reason = chat::FinishReason::ToolCalls;
    return fields;
  }
  if (choice != nullptr) {
    if (const std::string* reason = string_member(*choice, "finish_reason")) {
      // Reasons not listed here, "stop" among them, leave the field's initial value in place.
      if (*reason == "length") fields.finish_reason = chat::FinishReason::Length;
      if (*reason == "content_filter") fields.finish_reason = chat::FinishReason::ContentFilter;
      if (*reason == "function_call") fields.finish_reason = chat::FinishReason::FunctionCall;
      if (*reason == "tool_calls") fields.finish_reason = chat::FinishReason::ToolCalls;
    }
  }
  return fields;
}

}  // namespace plovrek::server::routes::chat_completions
