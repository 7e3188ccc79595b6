/*
 * Checks the two ways of filling in the members of an upstream answer. One scans the text and
 * splices the new members into the original bytes; the other parses the answer and writes it out
 * again. The tests compare the spliced bytes with exact texts, then parse both results and require
 * equal values. The last test requires the scan to report the same usage, error state and content
 * size as the readers of the parsed value.
 */
#include "server/routes/chat_completions/filled_members.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/estimates.hpp"
#include "models/client/upstream_answer.hpp"
#include "server/cost/answer_usage.hpp"
#include "server/routes/chat_completions/response_fields.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

// The facts that both paths fill in. The usage of 3 prompt and 1 completion tokens stands in only
// where the answer has no usage object of its own.
const FillFacts kFacts{"answering", "req-1", 1700000000, chat::Usage{3, 1, 4}};

// What the value path writes of the same answer.
std::string written_from_value(std::string_view text) {
  // A text that does not parse is recorded as a failure and gives an empty string, so the caller
  // goes on to its next case.
  auto value = utils::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  std::string out;
  if (value) write_filled(*value, filled_members(*value, true, kFacts), out);
  return out;
}

// Runs the scan and the splice on one answer. The output starts out non-empty to show that
// splice_filled appends and leaves earlier bytes alone; the 5 cut off at the end is the length of
// "kept:".
std::string spliced(std::string_view text) {
  auto scan = chat::scan_answer(text);
  EXPECT_TRUE(scan.has_value()) << text;
  std::string out = "kept:";
  if (scan) splice_filled(text, *scan, kFacts, out);
  EXPECT_TRUE(out.starts_with("kept:"));
  return out.substr(5);
}

// The answer keeps its bytes: its key order, white space, number texts and escapes; only what
// plovrek fills differs, in place of the upstream's value or after the last member.
TEST(FilledMembers, SplicesIntoTheUpstreamsBytes) {
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  };
  // The usage from kFacts as it is written when a whole object is inserted, with its keys in
  // alphabetical order.
  const std::string usage_filled = R"({"completion_tokens":1,"prompt_tokens":3,"total_tokens":4})";
  // The expected texts show the rules. The model is replaced whatever its kind, while id, created
  // and usage are replaced only if of the wrong kind, and a null object member stays. Missing
  // members follow the last one in key order, before any white space ahead of the closing brace.
  // White space outside the braces is dropped. A usage object is kept, and gains a total only if
  // both counts are integers: 2 and 3 give 5, but 1 and 2.0 give none. 18446744073709551615 plus 2
  // wraps at 64 bits to 1.
  const std::vector<Case> cases = {
      {"model first, everything else present",
       R"({"model":"up","id":"c1","object":"chat.completion","created":17,)"
       R"("choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":1,)"
       R"("completion_tokens":2,"total_tokens":3}})",
       R"({"model":"answering","id":"c1","object":"chat.completion","created":17,)"
       R"("choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":1,)"
       R"("completion_tokens":2,"total_tokens":3}})"},
      {"model last and not a string",
       R"({"id":"c1","object":"x","created":17,"choices":[{}],"usage":{"total_tokens":0},)"
       R"("model":null})",
       R"({"id":"c1","object":"x","created":17,"choices":[{}],"usage":{"total_tokens":0},)"
       R"("model":"answering"})"},
      {"model absent, look-alike keys nested and inside strings",
       R"({"choices":[{"model":"inner","message":{"content":"\"model\":\"x\"","model":1}}],)"
       R"("id":"c1","object":"o","created":1,"usage":{"total_tokens":9,"model":"u"}})",
       R"({"choices":[{"model":"inner","message":{"content":"\"model\":\"x\"","model":1}}],)"
       R"("id":"c1","object":"o","created":1,"usage":{"total_tokens":9,"model":"u"},)"
       R"("model":"answering"})"},
      {"escapes, numbers and white space as sent",
       "\n {\n  \"choices\" : [ {\"message\": {\"content\": \"caf\\u00e9 \\\"q\\\"\\n\\/\"},"
       " \"logprob\": -0.0, \"score\": 1e3, \"p\": 1.50, \"big\": 18446744073709551616} ],\n"
       "  \"model\" : \"up\" ,\n"
       "  \"usage\" : { \"prompt_tokens\" : 2 , \"completion_tokens\" : 3 }\n}\n",
       "{\n  \"choices\" : [ {\"message\": {\"content\": \"caf\\u00e9 \\\"q\\\"\\n\\/\"},"
       " \"logprob\": -0.0, \"score\": 1e3, \"p\": 1.50, \"big\": 18446744073709551616} ],\n"
       "  \"model\" : \"answering\" ,\n"
       "  \"usage\" : { \"prompt_tokens\" : 2 , \"completion_tokens\" : 3,\"total_tokens\":5 }"
       ",\"created\":1700000000,\"id\":\"req-1\",\"object\":\"chat.completion\"\n}"},
      {"members of the wrong kind replaced in place",
       R"({"id":7,"created":1.7e9,"choices":[{}],"usage":"n/a"})",
       R"({"id":"req-1","created":1700000000,"choices":[{}],"usage":)" + usage_filled +
           R"(,"model":"answering","object":"chat.completion"})"},
      {"a negative created, a null object kept, no usage",
       R"({"choices":[1],"created":-5,"object":null})",
       R"({"choices":[1],"created":1700000000,"object":null,"id":"req-1","model":"answering",)"
       R"("usage":)" +
           usage_filled + "}"},
      {"a usage without total whose counts are not both counts stays",
       R"({"choices":[{}],"usage":{"prompt_tokens":1,"completion_tokens":2.0},"id":"c",)"
       R"("object":"o","created":2})",
       R"({"choices":[{}],"usage":{"prompt_tokens":1,"completion_tokens":2.0},"id":"c",)"
       R"("object":"o","created":2,"model":"answering"})"},
      {"an empty usage stays",
       R"({"choices":[{}],"usage":{},"id":"c","object":"o","created":2,"model":"m"})",
       R"({"choices":[{}],"usage":{},"id":"c","object":"o","created":2,"model":"answering"})"},
      {"a total of two counts wraps as the value path's does",
       R"({"choices":[{}],"usage":{"prompt_tokens":18446744073709551615,)"
       R"("completion_tokens":2},"id":"c","object":"o","created":2,"model":"m"})",
       R"({"choices":[{}],"usage":{"prompt_tokens":18446744073709551615,)"
       R"("completion_tokens":2,"total_tokens":1},"id":"c","object":"o","created":2,)"
       R"("model":"answering"})"},
      {"an answer of no member gets them all", "{ }",
       R"({"created":1700000000,"id":"req-1","model":"answering","object":"chat.completion",)"
       R"("usage":)" +
           usage_filled + " }"},
      {"a byte order mark is left out",
       "\xEF\xBB\xBF{\"choices\":[{}],\"id\":\"c\",\"object\":\"o\",\"created\":2,"
       "\"usage\":{\"total_tokens\":1},\"model\":\"m\"}",
       "{\"choices\":[{}],\"id\":\"c\",\"object\":\"o\",\"created\":2,"
       "\"usage\":{\"total_tokens\":1},\"model\":\"answering\"}"},
  };
  for (const auto& c : cases) {
    // The exact comparison covers what parsing would hide: key order, spacing, escapes and number
    // texts.
    EXPECT_EQ(spliced(c.answer), c.expected) << c.name;
    // The same value as the value path writes, whose members are in key order.
    EXPECT_EQ(utils::json::parse(spliced(c.answer)),
              utils::json::parse(written_from_value(c.answer)))
        << c.name;
  }
}

TEST(FilledMembers, SplicesALargeAnswerWhole) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line \\\"" + std::to_string(i) + "\\\" \\u00e9\\n";
  const std::string answer = R"({"id":"c","object":"chat.completion","created":1,"model":"up",)"
                             R"("choices":[{"message":{"role":"assistant","content":")" +
                             content + R"("}}],"usage":{"total_tokens":1}})";
  // Guards the premise of the test: if the content were made shorter, the answer might no longer
  // count as large.
  ASSERT_GT(answer.size(), 256u * 1024);
  std::string expected = answer;
  // The search includes the quotes, hence the length 4. The model stands before the content, so
  // the first match is the right one.
  expected.replace(expected.find("\"up\""), 4, "\"answering\"");
  EXPECT_EQ(spliced(answer), expected);
  EXPECT_EQ(utils::json::parse(spliced(answer)), utils::json::parse(written_from_value(answer)));
}

// An answer the scan leaves to the parser (here, with a repeated key) is written from its value,
// as before: one member per key, the last one given, in key order.
TEST(FilledMembers, RepeatedKeysAreWrittenFromTheValue) {
  // A key repeats inside a choice and another at the top level, so keeping the last value is
  // checked at both depths.
  const std::string answer =
      R"({"model":"a","choices":[{"x":1,"x":2}],"id":"c","id":"d","object":"o","created":1,)"
      R"("usage":{"total_tokens":1}})";
  // Shows that the scan does decline this answer; otherwise the splice would apply and the text
  // expected below would not be what a client gets.
  EXPECT_FALSE(chat::scan_answer(answer).has_value());
  EXPECT_EQ(written_from_value(answer),
            R"({"choices":[{"x":2}],"created":1,"id":"d","model":"answering","object":"o",)"
            R"("usage":{"total_tokens":1}})");
}

// What the road reads of a scanned answer is what it reads of the parsed one.
TEST(FilledMembers, ScanReadsWhatTheValueReaders) {
  // The answers vary the kinds a reader may meet: counts that are negative, written as 1.0 or 3e0,
  // or missing, and a usage or its details given as an array. 4294967297 and 4294967301 are 2^32 +
  // 1 and 2^32 + 5, so a reader that cut them to 32 bits would see 1 and 5, and both readers must
  // treat them alike.
  const std::vector<std::string> answers = {
      R"({"choices":[{"message":{"content":"hello there"}}],"usage":{"prompt_tokens":5,)"
      R"("completion_tokens":0,"prompt_tokens_details":{"cached_tokens":2},)"
      R"("completion_tokens_details":{"cached_tokens":4294967297}}})",
      R"({"choices":[{"message":{"content":null}}],"usage":{"prompt_tokens":-1}})",
      R"({"choices":[{"text":"abc"}],"usage":{"prompt_tokens":4294967301,"completion_tokens":7}})",
      R"({"choices":[{"message":{"tool_calls":[{"id":"t"}]}}],"usage":[]})",
      R"({"choices":[],"content":"xyz","error":{"message":"m"}})",
      R"({"choices":[{}],"error":"e","usage":{"prompt_tokens_details":[],)"
      R"("completion_tokens_details":{"cached_tokens":1.0}}})",
      R"({"error":null,"content":5,"usage":{"completion_tokens":3e0}})",
      R"({})",
  };
  for (const auto& text : answers) {
    auto value = utils::json::parse(text);
    // Stops the test at once, since the value and the scan are dereferenced below.
    ASSERT_TRUE(value.has_value()) << text;
    auto scan = chat::scan_answer(text);
    ASSERT_TRUE(scan.has_value()) << text;
    // Both calls get the same second argument, so a difference can only come from reading the scan
    // or the value.
    EXPECT_EQ(cost::extract_token_usage(*scan, 11), cost::extract_token_usage(*value, 11)) << text;
    EXPECT_EQ(scan->is_error_answer(), models::client::is_error_answer_value(*value)) << text;
    const auto content = extract_content_from_model_response(*value);
    // The size is worked out with the original text at hand, so this must be the same text that
    // was scanned.
    const chat::ContentSize size = scan->content_size(text);
    switch (size.kind) {
      case chat::ContentSize::Kind::Chars:
        ASSERT_TRUE(content.has_value()) << text;
        // The contents here are plain ASCII, so the number of characters and the string's size
        // agree.
        EXPECT_EQ(size.chars, content->size()) << text;
        break;
      case chat::ContentSize::Kind::None:
        // No content found by the scan must mean that the value reader finds none either, which is
        // not the same as an empty string.
        EXPECT_FALSE(content.has_value()) << text;
        break;
      case chat::ContentSize::Kind::WholeAnswer:
        // In this case the value reader returns the whole answer written out as text, so that text
        // is compared and not a size.
        EXPECT_EQ(content, utils::json::to_text(*value)) << text;
        break;
    }
  }
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
