/*
 * Parses a set of model answers and checks the content, tool calls and finish reason drawn from
 * each. Content is looked for in the message, then in the choice's text, then at the top level,
 * and an answer whose content is a list comes back whole as JSON text.
 */
#include "server/routes/chat_completions/response_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace plovrek::server::routes::chat_completions {
namespace {

using nlohmann::json;

TEST(ResponseFields, ContentToolCallsAndFinishReason) {
  struct Case {
    const char* answer;
    // A null content in the message ends the search: the text beside it is not used, and the field
    // stays absent.
    std::optional<std::string> content;
    // One call without an id voids the whole list, so two calls give 0; a lone object in place of
    // a list counts as 1.
    std::size_t tool_calls;
    // Usable tool calls win over a reported stop; without them an unknown or absent reason becomes
    // Stop.
    chat::FinishReason reason;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"hi"},"finish_reason":"length"}]})", "hi", 0,
       chat::FinishReason::Length},
      {R"({"choices":[{"message":{"content":null},"text":"t"}]})", std::nullopt, 0,
       chat::FinishReason::Stop},
      {R"({"choices":[{"text":"t","finish_reason":"weird"}]})", "t", 0, chat::FinishReason::Stop},
      {R"({"content":"top"})", "top", 0, chat::FinishReason::Stop},
      {R"({"choices":[{"message":{"content":[{"type":"x"}]}}]})",
       R"({"choices":[{"message":{"content":[{"type":"x"}]}}]})", 0, chat::FinishReason::Stop},
      {R"({"choices":[{"message":{"content":"","tool_calls":[
          {"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},
          {"id":"b","type":"function","function":{"name":"g","arguments":"{}"}}]},
          "finish_reason":"stop"}]})",
       "", 2, chat::FinishReason::ToolCalls},
      {R"({"choices":[{"message":{"content":"","tool_calls":[
          {"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},
          {"type":"function","function":{"name":"g","arguments":"{}"}}]},
          "finish_reason":"stop"}]})",
       "", 0, chat::FinishReason::Stop},
      {R"({"choices":[{"message":{"content":"","tool_calls":
          {"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}}}]})",
       "", 1, chat::FinishReason::ToolCalls},
  };
  for (const auto& c : cases) {
    auto f = extract_response_fields_from_model_response(json::parse(c.answer));
    EXPECT_EQ(f.content, c.content) << c.answer;
    EXPECT_EQ(f.tool_calls ? f.tool_calls->size() : 0, c.tool_calls) << c.answer;
    EXPECT_EQ(f.finish_reason, c.reason) << c.answer;
  }
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
