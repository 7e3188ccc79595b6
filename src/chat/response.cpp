/*
 * Turns a buffered chat answer into a JSON value, and finish reasons into their wire names. The
 * response is built from the top down, with each choice's message converted by a helper. Message
 * content is the one part whose conversion can fail; the first such error ends the whole
 * conversion, so a caller gets a complete value or none.
 */
#include "chat/response.hpp"

#include <array>

#include "utils/json/write.hpp"

namespace plovrek::chat {
namespace {

// Indexed by the number of the FinishReason, so the order must follow the enum: ContentFilter is 2
// and gives "content_filter".
constexpr std::array<std::string_view, 5> kFinishReasonNames{"stop", "length", "content_filter",
                                                             "function_call", "tool_calls"};

std::expected<nlohmann::json, std::string> message_to_value(const ResponseMessage& message) {
  nlohmann::json object = nlohmann::json::object();
  object["role"] = std::string(role_name(message.role));
  if (message.content) {
    auto content = message.content->to_value();
    if (!content) return content;
    object["content"] = std::move(*content);
  }
  // A present but empty list is written as []; only an absent one leaves the member out.
  if (message.tool_calls) object["tool_calls"] = tool_calls_to_value(*message.tool_calls);
  return object;
}

}  // namespace

std::string_view finish_reason_name(FinishReason reason) {
  return kFinishReasonNames[static_cast<std::size_t>(reason)];
}

void write_finish_reason(FinishReason reason, std::string& out) {
  utils::json::write_string(finish_reason_name(reason), out);
}

nlohmann::json finish_reason_to_value(FinishReason reason) {
  return std::string(finish_reason_name(reason));
}

std::expected<nlohmann::json, std::string> ChatCompletionResponse::to_value() const {
  nlohmann::json response = nlohmann::json::object();
  response["id"] = id;
  response["object"] = object;
  response["created"] = created;
  response["model"] = model;
  nlohmann::json choice_values = nlohmann::json::array();
  for (const auto& choice : choices) {
    nlohmann::json value = nlohmann::json::object();
    value["index"] = choice.index;
    auto message = message_to_value(choice.message);
    if (!message) return message;
    value["message"] = std::move(*message);
    value["finish_reason"] = finish_reason_to_value(choice.finish_reason);
    if (choice.logprobs) value["logprobs"] = *choice.logprobs;
    choice_values.push_back(std::move(value));
  }
  response["choices"] = std::move(choice_values);
  // nlohmann::json reads a braced list of pairs that each start with a string as an object, not as
  // an array of arrays.
  response["usage"] = nlohmann::json{{"prompt_tokens", usage.prompt_tokens},
                                     {"completion_tokens", usage.completion_tokens},
                                     {"total_tokens", usage.total_tokens}};
  if (service_tier) response["service_tier"] = *service_tier;
  return response;
}

}  // namespace plovrek::chat
