/*
 * Turns finished chat answers into event streams and checks what a client receives, in two ways.
 * The BuildStreamingResponse tests compare the drained body byte for byte, which pins key order,
 * the blank line after each event and the closing [DONE]. The ReplayAnswer test compares meaning
 * instead: rebuild folds the stream back into one object per choice index, expected_choice derives
 * the same shape directly from the buffered answer, and the two are matched field by field. Both
 * ways go through body_text, which drains a response's stream, so each response is read once.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <nlohmann/json.hpp>

#include "server/routes/chat_completions/replay/streaming_response.hpp"

namespace plovrek::server::routes::chat_completions::replay {
namespace {

namespace asio = boost::asio;
using chat::FinishReason;
using chat::ToolCall;

// Drains the stream on an event loop of its own and returns the chunks joined. The body must hold
// a StreamBody, otherwise std::get throws.
std::string body_text(http::Response& response) {
  auto& body = std::get<http::StreamBody>(response.body);
  asio::io_context io;
  // This only queues the coroutine; nothing is received until io.run(). Capturing body by
  // reference works because the loop finishes before this function returns.
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        std::string all;
        for (;;) {
          auto item = co_await body.chunks.receive();
          // Whatever is not text ends the drain, so the text collected so far is returned
          // whichever way the stream ended.
          if (!std::holds_alternative<std::string>(item)) break;
          all += std::get<std::string>(item);
        }
        co_return all;
      },
      asio::use_future);
  // Has to come before get(): no other thread runs this loop, so the future would otherwise never
  // become ready.
  io.run();
  return future.get();
}

ToolCall call(std::string id, std::string name) {
  return ToolCall{std::move(id), "function", {std::move(name), "{\"a\":1}"}};
}

TEST(BuildStreamingResponse, ReplaysTheAnswerAsThreeEvents) {
  // Left open after the created field; the model and choices are appended per case. The id and the
  // 7 must match the arguments given to build_streaming_response below.
  const std::string head = R"({"id":"chatcmpl-1-0","object":"chat.completion.chunk","created":7,)";
  struct Case {
    const char* name;
    std::string model;
    std::string content;
    // nullopt and an empty list are different inputs: the first leaves tool_calls out of the
    // delta, the second writes "tool_calls":[].
    std::optional<std::vector<ToolCall>> tool_calls;
    FinishReason finish;
    // The delta with the role and the whole answer comes first; the finish reason follows in a
    // second event whose delta is empty. Empty content is left out of the first delta rather than
    // written as "".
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
       R"({"index":0,"function":{"arguments":"{\"a\":1}","name":"f"},"id":"a","type":"function"},)"
       R"({"index":1,"function":{"arguments":"{\"a\":1}","name":"g"},"id":"b","type":"function"},)"
       R"({"index":2,"function":{"arguments":"{\"a\":1}","name":"h"},"id":"c","type":"function"}]}})",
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
    // An assertion rather than an expectation, because the lines below index both entries.
    ASSERT_EQ(response.headers.size(), 2u) << c.name;
    EXPECT_EQ(response.headers[0].name, "content-type");
    EXPECT_EQ(response.headers[0].value, "text/event-stream");
    EXPECT_EQ(response.headers[1].name, "cache-control");
    EXPECT_EQ(response.headers[1].value, "no-cache");
    EXPECT_EQ(std::get<http::StreamBody>(response.body).keep_alive,
              std::chrono::steady_clock::duration(std::chrono::seconds(15)));
    // Closes the gap between head and the choice: for the first case it gives
    // "model":"m1","choices":[ and the text after the choice adds the closing ]}.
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
  // nlohmann::json keeps object keys sorted, so the expected text below has completion_tokens
  // ahead of prompt_tokens although they are listed the other way round here.
  const nlohmann::json usage = {{"prompt_tokens", 12},
                                {"completion_tokens", 3},
                                {"total_tokens", 15},
                                {"prompt_tokens_details", {{"cached_tokens", 4}}}};
  auto response = build_streaming_response("chatcmpl-9", "m1", 7, "hi", std::nullopt,
                                           FinishReason::Stop, usage);
  // Unlike the head of the test above, this one already includes the "data: " prefix, as all three
  // chunks share it together with the model.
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

using nlohmann::json;

// What a client rebuilds of a replayed stream: per choice index, its content deltas joined, its
// refusal, its tool calls by their index (a later delta of an index adds to its arguments, as
// clients join them), its finish reason and logprobs; the chunks themselves and the usage.
struct Rebuilt {
  // Keyed by the choice's own index, not by arrival, so chunks of several choices may interleave.
  // Within a choice, tool_calls is an object keyed by the call's index as text.
  std::map<std::uint64_t, json> choices;
  std::vector<json> chunks;
  std::optional<json> usage;
  bool done = false;
};

// Splits the body at blank lines and folds each event into the result. It returns a value, so the
// fatal ASSERT macros cannot be used here; broken framing is reported with EXPECT and then handled
// by hand.
Rebuilt rebuild(const std::string& body) {
  Rebuilt rebuilt;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << body;
    // Without this break, npos + 2 would wrap round to 1 and the loop would scan the same body
    // again.
    if (end == std::string::npos) break;
    const std::string event = body.substr(at, end - at);
    // Skips the two newlines. A body of just "data: [DONE]\n\n" has end at 12, so at becomes 14,
    // the body's size, and the loop stops.
    at = end + 2;
    EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
    EXPECT_FALSE(rebuilt.done) << "an event after [DONE]: " << event;
    // 6 is the length of "data: ".
    const std::string data = event.substr(6);
    if (data == "[DONE]") {
      rebuilt.done = true;
      continue;
    }
    json chunk = json::parse(data);
    if (chunk.contains("usage")) rebuilt.usage = chunk["usage"];
    for (const json& choice : chunk["choices"]) {
      json& into = rebuilt.choices[choice["index"].get<std::uint64_t>()];
      // A new map entry is null, and value() below throws on anything but an object. Creating the
      // entry here also makes a choice count even if its delta is empty.
      if (!into.is_object()) into = json::object();
      const json& delta = choice["delta"];
      EXPECT_EQ(delta.value("role", "assistant"), "assistant") << data;
      for (const char* text : {"content", "refusal"}) {
        if (!delta.contains(text)) continue;
        // Deltas "he" and "llo" become "hello". A delta with empty text still creates the key, so
        // it would differ from expected_choice, which leaves empty content out.
        into[text] = into.value(text, "") + delta[text].get<std::string>();
      }
      if (delta.contains("tool_calls")) {
        // Taken by copy, since the index is erased and the rest moved into the result while the
        // chunk itself is kept whole for the later checks.
        for (json call : delta["tool_calls"]) {
          // Text keys keep gaps as gaps: calls 0 and 2 give two entries, where a numeric subscript
          // would build an array with a null between them.
          const std::string index = std::to_string(call["index"].get<std::uint64_t>());
          call.erase("index");
          json& calls = into["tool_calls"];
          if (!calls.contains(index)) {
            // The first delta of a call is stored whole, so its id, type, name and further members
            // all come from there.
            calls[index] = std::move(call);
          } else {
            // Later deltas contribute only their arguments, and both sides must be strings.
            // Arguments sent as an object therefore have to arrive in a single delta, or get
            // throws.
            json& arguments = calls[index]["function"]["arguments"];
            arguments =
                arguments.get<std::string>() + call["function"]["arguments"].get<std::string>();
          }
        }
      }
      // A null reason counts as not finished yet; a second real one for the same choice is an
      // error.
      if (choice.contains("finish_reason") && !choice["finish_reason"].is_null()) {
        EXPECT_FALSE(into.contains("finish_reason")) << "a second finish reason: " << data;
        into["finish_reason"] = choice["finish_reason"];
      }
      // Replaced, not joined: the last logprobs seen for a choice stand.
      if (choice.contains("logprobs")) into["logprobs"] = choice["logprobs"];
    }
    rebuilt.chunks.push_back(std::move(chunk));
  }
  return rebuilt;
}

// The same of the buffered answer's choice, as the replay must carry it: text content (empty
// text is no content), refusal, every tool-call object under its position in the list (its own
// index aside), the finish reason as given or "stop" when there is none, the logprobs.
json expected_choice(const json& choice) {
  json out = json::object();
  const json& message = choice["message"];
  if (message.contains("content") && message["content"].is_string() &&
      !message["content"].get<std::string>().empty()) {
    out["content"] = message["content"];
  }
  if (message.contains("refusal") && message["refusal"].is_string()) {
    out["refusal"] = message["refusal"];
  }
  if (message.contains("tool_calls")) {
    const json& calls = message["tool_calls"];
    // A lone call object is treated as a list of one, so it is expected under key "0".
    const json list = calls.is_object() ? json::array({calls}) : calls;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Skipping keeps the position. For a list of call, "not a call", call, the keys are "0" and
      // "2", and the index 7 the last one brought along is dropped in favour of 2.
      if (!list[i].is_object()) continue;
      json call = list[i];
      call.erase("index");
      out["tool_calls"][std::to_string(i)] = std::move(call);
    }
  }
  // A missing reason and a null one both end up null here, and so both are expected as "stop"; a
  // provider's own word such as "end_turn" stays as it is.
  const json finish = choice.value("finish_reason", json());
  out["finish_reason"] = finish.is_null() ? json("stop") : finish;
  if (choice.contains("logprobs") && !choice["logprobs"].is_null()) {
    out["logprobs"] = choice["logprobs"];
  }
  return out;
}

// A replayed stream is the buffered answer re-expressed as chunks: what a client rebuilds of it is,
// choice by choice and field by field, what the buffered answer holds.
TEST(ReplayAnswer, RebuildsToTheBufferedAnswerChoiceByChoice) {
  struct Case {
    const char* name;
    const char* choices;  // the answer's choices
    // Used twice: written into the answer and passed to replay_answer. When it is nullopt, no
    // chunk may carry usage.
    std::optional<json> usage;
  };
  const json usage = {{"prompt_tokens", 9}, {"completion_tokens", 4}, {"total_tokens", 13}};
  const Case cases[] = {
      {"tool calls with ids",
       R"([{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[
           {"id":"call_1","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}},
           {"id":"call_2","type":"function","function":{"name":"time","arguments":"{}"}}]},
          "finish_reason":"tool_calls"}])",
       usage},
      {"tool calls without ids beside one with",
       R"([{"index":0,"message":{"role":"assistant","content":"Looking.","tool_calls":[
           {"type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}},
           {"id":"call_b","type":"function","function":{"name":"time","arguments":"{}"}},
           {"function":{"name":"bare","arguments":""}}]},
          "finish_reason":"tool_calls"}])",
       std::nullopt},
      {"finish_reason stop beside tool calls",
       R"([{"index":0,"message":{"role":"assistant","content":"","tool_calls":[
           {"id":"call_s","type":"function","function":{"name":"f","arguments":"{\"x\":[1,2]}"}}]},
          "finish_reason":"stop"}])",
       usage},
      {"several choices",
       R"([{"index":0,"message":{"role":"assistant","content":"First."},"finish_reason":"stop",
            "logprobs":{"content":[{"token":"First","logprob":-0.1,"bytes":[70],"top_logprobs":[]}]}},
           {"index":1,"message":{"role":"assistant","content":null,"tool_calls":[
             {"id":"c1","type":"function","function":{"name":"g","arguments":"{}"}}]},
            "finish_reason":"tool_calls","logprobs":null},
           {"index":2,"message":{"role":"assistant","content":"Third, cut"},
            "finish_reason":"length"}])",
       usage},
      {"a refusal",
       R"([{"index":0,"message":{"role":"assistant","content":null,
            "refusal":"I can't help with that."},"finish_reason":"stop"}])",
       std::nullopt},
      {"no usage",
       R"([{"index":0,"message":{"role":"assistant","content":"Hi."},"finish_reason":"stop"}])",
       std::nullopt},
      {"a length finish",
       R"([{"index":0,"message":{"role":"assistant","content":"It was the best of"},
            "finish_reason":"length"}])",
       usage},
      {"a finish reason of the provider's own, and none",
       R"([{"index":0,"message":{"role":"assistant","content":"a"},"finish_reason":"end_turn"},
           {"index":1,"message":{"role":"assistant","content":"b"},"finish_reason":null},
           {"index":2,"message":{"role":"assistant","content":"c"}}])",
       std::nullopt},
      {"calls as sent: arguments as an object, members of the provider's own, one object for a "
       "list",
       R"([{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[
             {"id":"c","type":"function","function":{"name":"f","arguments":{"a":1}},"extra":true},
             "not a call", {"index":7,"id":"d","type":"function","function":{"name":"h","arguments":"1"}}]},
            "finish_reason":"tool_calls"},
           {"index":1,"message":{"role":"assistant","tool_calls":
             {"id":"e","type":"function","function":{"name":"one","arguments":"{}"}}},
            "finish_reason":"tool_calls"}])",
       std::nullopt},
  };
  for (const auto& c : cases) {
    json answer = {{"id", "chatcmpl-up-1"},        {"object", "chat.completion"},
                   {"created", 1700000000u},        {"model", "m1"},
                   {"system_fingerprint", "fp_1"}, {"choices", json::parse(c.choices)}};
    if (c.usage) answer["usage"] = *c.usage;
    // The id and time passed in differ from the answer's own, so the checks on the chunks show
    // which are used: chatcmpl-up-1 and 1700000000, not chatcmpl-own and 7.
    auto response = replay_answer(answer, "chatcmpl-own", "m1", 7, c.usage);
    const Rebuilt rebuilt = rebuild(body_text(response));
    EXPECT_TRUE(rebuilt.done) << c.name;
    const json& choices = answer["choices"];
    // Catches extra choices as well as lost ones; the loop below only looks up those the answer
    // has.
    ASSERT_EQ(rebuilt.choices.size(), choices.size()) << c.name;
    for (const json& choice : choices) {
      const auto index = choice["index"].get<std::uint64_t>();
      ASSERT_TRUE(rebuilt.choices.contains(index)) << c.name << ": choice " << index;
      const json& got = rebuilt.choices.at(index);
      const json want = expected_choice(choice);
      for (const char* key : {"content", "refusal", "tool_calls", "finish_reason", "logprobs"}) {
        // The null default makes an absent key and a null one equal, as with the "logprobs":null
        // of the second choice in "several choices". A key present on one side only still fails if
        // its value is not null.
        EXPECT_EQ(got.value(key, json()), want.value(key, json()))
            << c.name << ": choice " << index << " " << key;
      }
    }
    for (const json& chunk : rebuilt.chunks) {
      EXPECT_EQ(chunk["id"], "chatcmpl-up-1") << c.name;
      EXPECT_EQ(chunk["object"], "chat.completion.chunk") << c.name;
      EXPECT_EQ(chunk["created"], 1700000000) << c.name;
      EXPECT_EQ(chunk["model"], "m1") << c.name;
      EXPECT_EQ(chunk["system_fingerprint"], "fp_1") << c.name;
      // One choice per chunk, as an upstream streams several; only the usage chunk has none.
      EXPECT_EQ(chunk["choices"].size(), chunk.contains("usage") ? 0u : 1u) << c.name;
    }
    // Compares the optionals, so usage that appears unasked fails just as missing or altered usage
    // does.
    EXPECT_EQ(rebuilt.usage, c.usage) << c.name;
    if (c.usage) {
      EXPECT_TRUE(rebuilt.chunks.back().contains("usage")) << c.name << ": usage last";
    }
  }
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions::replay
