#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace plovrek::testing {

// A complete chat answer from the mock upstream, "Hello from the mock." with 5 + 5 tokens.
inline constexpr const char* kMockChatAnswer =
    R"({"id":"chatcmpl-mock","object":"chat.completion","created":1700000000,"model":"mock",)"
    R"("choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",)"
    R"("content":"Hello from the mock."}}],)"
    R"("usage":{"prompt_tokens":5,"completion_tokens":5,"total_tokens":10}})";

// A complete chat answer whose content is `content` (any text), with 5 + 5 tokens.
inline std::string mock_chat_answer(const std::string& content) {
  return nlohmann::json{
      {"id", "chatcmpl-mock"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", "mock"},
      {"choices",
       {{{"index", 0},
         {"finish_reason", "stop"},
         {"message", {{"role", "assistant"}, {"content", content}}}}}},
      {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 5}, {"total_tokens", 10}}}}
      .dump();
}

// One streamed event carrying `text` (JSON-safe text only: it is not escaped).
inline std::string mock_sse_chunk(const std::string& text) {
  return R"(data: {"id":"chatcmpl-mock","object":"chat.completion.chunk","created":1700000000,)"
         R"("model":"mock","choices":[{"index":0,"delta":{"content":")" +
         text + R"("},"finish_reason":null}]})" + "\n\n";
}

}  // namespace plovrek::testing
