#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "server/routes/chat_completions/replay/streaming_response.hpp"

namespace plovrek::server::routes::chat_completions::replay {
namespace {

namespace asio = boost::asio;
using chat::FinishReason;
using chat::ToolCall;

std::string body_text(http::Response& response) {
  auto& body = std::get<http::StreamBody>(response.body);
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        std::string all;
        for (;;) {
          auto item = co_await body.chunks.receive();
          if (!std::holds_alternative<std::string>(item)) break;
          all += std::get<std::string>(item);
        }
        co_return all;
      },
      asio::use_future);
  io.run();
  return future.get();
}

ToolCall call(std::string id, std::string name) {
  return ToolCall{std::move(id), "function", {std::move(name), "{\"a\":1}"}};
}

TEST(BuildStreamingResponse, ReplaysTheAnswerAsThreeEvents) {
  const std::string head = R"({"id":"chatcmpl-1-0","object":"chat.completion.chunk","created":7,)";
  struct Case {
    const char* name;
    std::string model;
    std::string content;
    std::optional<std::vector<ToolCall>> tool_calls;
    FinishReason finish;
    std::string first_choice;
    std::string second_choice;
  };
  const Case cases[] = {
      {"text", "m1", "hi", std::nullopt, FinishReason::Stop,
       R"({"index":0,"delta":{"role":"assistant","content":"hi"}})",
       R"({"index":0,"delta":{},"finish_reason":"stop"})"},
      {"empty content, no tool calls", "m1", "", std::nullopt, FinishReason::Length,
       R"({"index":0,"delta":{"role":"assistant"}})",
       R"({"index":0,"delta":{},"finish_reason":"length"})"},
      {"content and three tool calls in order", "m1", "x",
       std::vector<ToolCall>{call("a", "f"), call("b", "g"), call("c", "h")},
       FinishReason::ToolCalls,
       R"({"index":0,"delta":{"role":"assistant","content":"x","tool_calls":[)"
       R"({"index":0,"id":"a","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
       R"({"index":1,"id":"b","type":"function","function":{"name":"g","arguments":"{\"a\":1}"}},)"
       R"({"index":2,"id":"c","type":"function","function":{"name":"h","arguments":"{\"a\":1}"}}]}})",
       R"({"index":0,"delta":{},"finish_reason":"tool_calls"})"},
      {"a present empty tool-call list", "m1", "", std::vector<ToolCall>{}, FinishReason::Stop,
       R"({"index":0,"delta":{"role":"assistant","tool_calls":[]}})",
       R"({"index":0,"delta":{},"finish_reason":"stop"})"},
      {"a blocked answer", "security-filter", "no \"quotes\"\n", std::nullopt,
       FinishReason::ContentFilter,
       R"({"index":0,"delta":{"role":"assistant","content":"no \"quotes\"\n"}})",
       R"({"index":0,"delta":{},"finish_reason":"content_filter"})"},
  };
  for (const auto& c : cases) {
    auto response =
        build_streaming_response("chatcmpl-1-0", c.model, 7, c.content, c.tool_calls, c.finish);
    EXPECT_EQ(response.status, 200u);
    ASSERT_EQ(response.headers.size(), 2u) << c.name;
    EXPECT_EQ(response.headers[0].name, "content-type");
    EXPECT_EQ(response.headers[0].value, "text/event-stream");
    EXPECT_EQ(response.headers[1].name, "cache-control");
    EXPECT_EQ(response.headers[1].value, "no-cache");
    EXPECT_EQ(std::get<http::StreamBody>(response.body).keep_alive,
              std::chrono::steady_clock::duration(std::chrono::seconds(15)));
    std::string model = R"("model":")" + c.model + R"(","choices":[)";
    EXPECT_EQ(body_text(response), "data: " + head + model + c.first_choice + "]}\n\n" +
                                       "data: " + head + model + c.second_choice + "]}\n\n" +
                                       "data: [DONE]\n\n")
        << c.name;
  }
}

// A client that asked for include_usage gets the answer's usage in a chunk without choices, last
// before [DONE], as an upstream's stream ends; the usage object is written as given.
TEST(BuildStreamingResponse, EndsWithTheUsageChunkWhenGivenUsage) {
  const nlohmann::json usage = {{"prompt_tokens", 12},
                                {"completion_tokens", 3},
                                {"total_tokens", 15},
                                {"prompt_tokens_details", {{"cached_tokens", 4}}}};
  auto response = build_streaming_response("chatcmpl-9", "m1", 7, "hi", std::nullopt,
                                           FinishReason::Stop, usage);
  const std::string head =
      R"(data: {"id":"chatcmpl-9","object":"chat.completion.chunk","created":7,"model":"m1",)";
  EXPECT_EQ(body_text(response),
            head +
                R"("choices":[{"index":0,"delta":{"role":"assistant","content":"hi"}}]})"
                "\n\n" +
                head +
                R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                "\n\n" +
                head +
                R"("choices":[],"usage":{"completion_tokens":3,"prompt_tokens":12,)"
                R"("prompt_tokens_details":{"cached_tokens":4},"total_tokens":15}})"
                "\n\n"
                "data: [DONE]\n\n");
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions::replay
