/*
 * Scans answer texts for the few members that matter without building a JSON value, and checks
 * when the scan declines and leaves the text to the parser. A ModelAnswer made from text carries
 * the scan if there is one and parses only when its value is asked for. The scan reports positions
 * into the scanned text, so the tests pass that same text along to read strings back or to size
 * the content.
 */
#include "chat/answer_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/model_answer.hpp"
#include "utils/json/parse.hpp"

namespace plovrek::chat {
namespace {

using utils::json::ValueKind;

// Together with choices the object has count + 1 members, so 63 makes an object of 64 and 64 makes
// one of 65.
std::string many_members(std::size_t count) {
  std::string text = "{\"choices\":[{}]";
  for (std::size_t i = 0; i < count; ++i) text += ",\"k" + std::to_string(i) + "\":" + "0";
  return text + "}";
}

// Whatever the scan does not take is left to the value parser, which gives today's value or
// today's refusal.
TEST(AnswerScan, LeavesToTheParserWhatItDoesNotTakeAsItIs) {
  const std::vector<std::string> texts = {
      "",
      "not json",
      "[]",
      "\"text\"",
      "{\"choices\":[]",
      "{\"choices\":[]} trailing",
      "{\"choices\":[],}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":1e999}",
      // Repeated keys: the value keeps only the last.
      "{\"model\":\"a\",\"model\":\"b\",\"choices\":[{}]}",
      "{\"choices\":[{\"message\":{\"content\":\"a\",\"content\":\"b\"}}]}",
      "{\"m\\u006fdel\":1,\"model\":2}",
      many_members(64),
      // Past the size up to which the parser reads with the module's reader.
      "{\"content\":\"" + std::string(utils::json::kOwnReaderMaxBytes, 'a') + "\"}",
  };
  for (const auto& text : texts) {
    EXPECT_FALSE(scan_answer(text).has_value()) << text.substr(0, 80);
    const ModelAnswer answer = ModelAnswer::from_text(text);
    EXPECT_EQ(answer.scan(), nullptr);
    const auto parsed = utils::json::parse_document(text);
    // Since some of the texts are valid, the expected outcome is taken from the parser for each
    // one instead of being fixed.
    EXPECT_EQ(answer.is_json(), parsed.has_value()) << text.substr(0, 80);
    if (!parsed) {
      EXPECT_EQ(answer.parse_error(), parsed.error().text);
    }
  }
  // An object of 64 members in all is still taken, so the limit lies between this and the 65
  // refused above.
  EXPECT_TRUE(scan_answer(many_members(63)).has_value());
}

TEST(AnswerScan, FindsTheMembersTheRoadReads) {
  const std::string text =
      " \xEF\xBB\xBF{\"id\":\"c1\", \"model\" : \"up\",\"created\":-1,"
      "\"choices\":[{\"message\":{\"model\":\"inner\",\"content\":\"h\\u00e9\"},\"text\":\"t\"},"
      "{\"message\":{\"content\":\"second\"}}],"
      "\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2.0,"
      "\"prompt_tokens_details\":{\"cached_tokens\":3},\"completion_tokens_details\":[]},"
      "\"error\":null,\"provider\":\"Groq\"}\n";
  // A byte order mark is white space only at the very start.
  EXPECT_FALSE(scan_answer(text).has_value());
  // Cuts the leading space and the three bytes of the byte order mark, leaving a text that starts
  // with the brace.
  const std::string body = text.substr(4);
  auto scan = scan_answer("\xEF\xBB\xBF" + body);
  ASSERT_TRUE(scan.has_value());
  // Positions count from the start of the given text, including the byte order mark.
  EXPECT_EQ(scan->open, 3u);
  scan = scan_answer(body);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->open, 0u);
  EXPECT_EQ(body[scan->close], '}');
  // The last byte is the newline, so the closing brace is the one before it.
  EXPECT_EQ(scan->close, body.size() - 2);
  ASSERT_TRUE(scan->model);
  // The range includes the quotes, and it belongs to the top-level model, not to the "inner" one
  // inside the message.
  EXPECT_EQ(body.substr(scan->model->begin, scan->model->end - scan->model->begin), "\"up\"");
  EXPECT_TRUE(scan->created->is(ValueKind::Signed));
  EXPECT_TRUE(scan->is_completion());
  // The error member is present but null, which does not count as an error.
  EXPECT_FALSE(scan->is_error_answer());
  EXPECT_EQ(scan->choice_count, 2u);
  EXPECT_EQ(decoded_string(body, *scan->provider), "Groq");
  EXPECT_EQ(scan->usage_counts.prompt_tokens, 7u);
  EXPECT_FALSE(scan->usage_counts.completion_tokens);  // a float is no count
  EXPECT_EQ(scan->usage_counts.cached_prompt_tokens, 3u);
  // The completion details are an array rather than an object, so no cached count can be read from
  // them.
  EXPECT_FALSE(scan->usage_counts.cached_completion_tokens);
  EXPECT_FALSE(scan->usage_counts.has_total_tokens);
  const ContentSize content = scan->content_size(body);
  EXPECT_EQ(content.kind, ContentSize::Kind::Chars);
  EXPECT_EQ(content.chars, 3u);  // "hé"
}

// Which text the completion estimate reads, as the answer-text rule picks it.
TEST(AnswerScan, PicksTheAnswerTextInTheRulesOrder) {
  struct Case {
    const char* text;
    ContentSize::Kind kind;
    std::size_t chars;
  };
  using K = ContentSize::Kind;
  // A null message content ends the search with None, though a text member is there, while a
  // content of another type, such as 5, moves on to text and gives 2. Without either in the first
  // choice, the top-level content is read. If no string turns up there, the result is WholeAnswer.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"abc"},"text":"zz"}]})", K::Chars, 3},
      {R"({"choices":[{"message":{"content":null},"text":"zz"}]})", K::None, 0},
      {R"({"choices":[{"message":{"content":5},"text":"zz"}]})", K::Chars, 2},
      {R"({"choices":[{"message":[],"text":"zz"}],"content":"c"})", K::Chars, 2},
      {R"({"choices":[{"message":{}}],"content":"four"})", K::Chars, 4},
      {R"({"choices":["x"],"content":"four"})", K::Chars, 4},
      {R"({"choices":[],"content":"four"})", K::Chars, 4},
      {R"({"choices":[{"message":{"tool_calls":[]}}]})", K::WholeAnswer, 0},
      {R"({"content":1})", K::WholeAnswer, 0},
  };
  for (const auto& c : cases) {
    auto scan = scan_answer(c.text);
    ASSERT_TRUE(scan.has_value()) << c.text;
    const ContentSize content = scan->content_size(c.text);
    EXPECT_EQ(content.kind, c.kind) << c.text;
    EXPECT_EQ(content.chars, c.chars) << c.text;
  }
}

TEST(AnswerScan, TellsCompletionsFromErrorAnswers) {
  struct Case {
    const char* text;
    bool completion;
    bool error;
  };
  // A non-empty choices array makes a completion and outranks an error member beside it. Without
  // one, any error but null makes an error answer, even 0; an object with neither is neither.
  const Case cases[] = {
      {R"({"choices":[{}]})", true, false},
      {R"({"choices":[{}],"error":{"message":"x"}})", true, false},
      {R"({"choices":[],"error":{"message":"x"}})", false, true},
      {R"({"choices":{},"error":"x"})", false, true},
      {R"({"error":null})", false, false},
      {R"({"error":0})", false, true},
      {R"({})", false, false},
  };
  for (const auto& c : cases) {
    auto scan = scan_answer(c.text);
    ASSERT_TRUE(scan.has_value()) << c.text;
    EXPECT_EQ(scan->is_completion(), c.completion) << c.text;
    EXPECT_EQ(scan->is_error_answer(), c.error) << c.text;
  }
}

// A scanned answer is parsed only when a value is asked for, once for all its holders.
TEST(AnswerScan, ScannedAnswerParsesOnFirstAskOnly) {
  const std::string text = R"({"choices":[{"message":{"content":"hi"}}],"model":"m"})";
  // The parser's counter is not reset between tests, so only the difference from this reading
  // means anything.
  const auto before = utils::json::documents_parsed();
  ModelAnswer answer = ModelAnswer::from_text(text);
  ASSERT_NE(answer.scan(), nullptr);
  EXPECT_EQ(answer.json_text(), text);
  EXPECT_EQ(answer.bytes(), text.size());
  // Asking for the text or its size must not trigger the parse.
  EXPECT_EQ(utils::json::documents_parsed(), before);
  const ModelAnswer copy = answer;
  EXPECT_EQ((*copy.value())["model"], "m");
  // Both holders give the same pointer, so the parse asked for through the copy serves the
  // original as well.
  EXPECT_EQ(answer.value(), copy.value());
  EXPECT_EQ(utils::json::documents_parsed(), before + 1);
  EXPECT_EQ(answer.to_text(), R"({"choices":[{"message":{"content":"hi"}}],"model":"m"})");
  // Taken by one of two holders: copied, the other keeps its value.
  const nlohmann::json taken = answer.take_value();
  EXPECT_EQ(taken, *copy.value());
  // The holder whose value was taken no longer counts as JSON.
  EXPECT_FALSE(answer.is_json());
}

}  // namespace
}  // namespace plovrek::chat
