/*
 * Checks the helpers that interpret an upstream's answer: who served it, whether it is an error,
 * and how its status and text are shown. The helpers are called directly on literal bodies, with
 * no connection and no state shared between tests. Malformed or unexpected JSON must give a plain
 * negative result rather than a failure.
 */
#include "models/client/upstream_answer.hpp"

#include <gtest/gtest.h>

namespace plovrek::models::client {
namespace {

// The body must be one complete JSON object, with whitespace allowed around it. A repeated
// provider member yields none instead of picking "a" or "b", and a provider nested in another
// object is not looked at.
TEST(ExtractServingProvider, StrictObjectsOnly) {
  const struct {
    const char* body;
    std::optional<std::string> provider;
  } cases[] = {
      {R"({"provider":"Groq","choices":[]})", "Groq"},
      {" \n\t{\"provider\":\"x\"} \r\n", "x"},
      {R"({"provider":""})", std::nullopt},
      {R"({"provider":null})", std::nullopt},
      {R"({"provider":5})", std::nullopt},
      {R"({"provider":"a","provider":"b"})", std::nullopt},
      {R"({"provider":"a"} x)", std::nullopt},
      {R"({"provider":"a")", std::nullopt},
      {R"([{"provider":"a"}])", std::nullopt},
      {"", std::nullopt},
      {R"({"other":{"provider":"a"}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_serving_provider(c.body), c.provider) << c.body;
}

// An unset or blank backend counts as OpenRouter, and surrounding whitespace is ignored.
TEST(BackendReportsServingProvider, OpenRouterOrNone) {
  EXPECT_TRUE(backend_reports_serving_provider(std::nullopt));
  EXPECT_TRUE(backend_reports_serving_provider(std::string("  ")));
  EXPECT_TRUE(backend_reports_serving_provider(std::string(" OpenRouter\t")));
  EXPECT_FALSE(backend_reports_serving_provider(std::string("openai")));
}

// Only status 400 qualifies: the same phrase under 413 is refused. Letter case is ignored, and a
// body that is not JSON is searched as plain text.
TEST(IsContextLengthError, Cases) {
  EXPECT_TRUE(is_context_length_error(400, R"({"error":{"code":"CONTEXT_LENGTH_EXCEEDED"}})"));
  EXPECT_TRUE(is_context_length_error(
      400, R"({"error":{"message":"This exceeds the Maximum Context Length"}})"));
  EXPECT_TRUE(is_context_length_error(400, R"({"error":"context_length_exceeded"})"));
  EXPECT_TRUE(is_context_length_error(400, R"({"message":"maximum context length"})"));
  EXPECT_TRUE(is_context_length_error(400, "MAXIMUM CONTEXT LENGTH reached"));
  EXPECT_FALSE(is_context_length_error(413, "maximum context length"));
  // A numeric code is passed over without failing, and the message is still judged on its own.
  EXPECT_FALSE(is_context_length_error(400, R"({"error":{"code":5,"message":"other"}})"));
  EXPECT_FALSE(is_context_length_error(400, R"([1,2])"));
}

TEST(IsErrorAnswer, ErrorWithoutChoices) {
  EXPECT_TRUE(is_error_answer(R"({"error":{"message":"no credit"}})"));
  // An empty choices array counts as no choices, while a single empty choice is enough to make the
  // body an answer.
  EXPECT_TRUE(is_error_answer(R"({"error":"x","choices":[]})"));
  EXPECT_FALSE(is_error_answer(R"({"error":"x","choices":[{}]})"));
  EXPECT_FALSE(is_error_answer(R"({"error":null})"));
  EXPECT_FALSE(is_error_answer("not json"));
}

TEST(ErrorText, LossyAndShortened) {
  EXPECT_EQ(lossy_text("a\xff\xc3"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_text("\xe2\x82"), "\xEF\xBF\xBD");  // one truncated sequence, one replacement
  // The cut never splits a UTF-8 sequence: with a limit of 2, "h" and the two-byte "é" both stay,
  // 3 bytes in all. Text exactly at the limit gets no marker.
  EXPECT_EQ(shortened_text("h\xC3\xA9llo", 2, true), "h\xC3\xA9...[truncated]");
  EXPECT_EQ(shortened_text("ab", 2, true), "ab");
}

// Beast's phrases, and the codes where the phrases shown differ from them.
TEST(ErrorText, StatusDisplay) {
  // The list's element type is deduced from the one entry that names std::pair, so at least one
  // entry must keep it.
  for (const auto& [status, shown] : {std::pair<unsigned, const char*>{400, "400 Bad Request"},
                                      {302, "302 Found"},
                                      {203, "203 Non Authoritative Information"},
                                      {418, "418 I'm a teapot"},
                                      {425, "425 <unknown status code>"},
                                      {499, "499 <unknown status code>"},
                                      {599, "599 <unknown status code>"},
                                      {511, "511 Network Authentication Required"},
                                      {999, "999 <unknown status code>"},
                                      {0, "0 <unknown status code>"}}) {
    EXPECT_EQ(status_display(status), shown);
  }
}

}  // namespace
}  // namespace plovrek::models::client
