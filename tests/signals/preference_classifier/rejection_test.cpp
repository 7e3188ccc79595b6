#include "signals/preference_classifier/rejection.hpp"

#include <gtest/gtest.h>

#include "signals/preference_classifier/answer.hpp"
#include "tests/signals/preference_classifier/fixture.hpp"

namespace plovrek::signals::preference_classifier {
namespace {

using models::UpstreamCallError;

std::string wrapped(const std::string& body) {
  return "model endpoint 'http://127.0.0.1:9/v1' returned status 400 Bad Request: " + body;
}

// `depth` objects {"x": ...} around the innermost value.
std::string nested(int depth, const std::string& inner) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"x":)";
  text += inner;
  for (int i = 0; i < depth; ++i) text += "}";
  return text;
}

TEST(PreferenceRejection, ResponseFormatAndTemperatureTable) {
  struct Case {
    std::string message;
    bool response_format;
    bool temperature;
  };
  const std::string padding(70, 'x');
  const std::vector<Case> cases = {
      // The provider's JSON error objects.
      {wrapped(R"({"error":{"message":"bad","param":"response_format"}})"), true, false},
      {wrapped(
           R"({"error":{"message":"Invalid parameter: 'response_format' of type 'json_schema' is not supported with this model.","param":"response_format","type":"invalid_request_error"}})"),
       true, false},
      {wrapped(
           R"({"error":{"message":"Unsupported value: 'temperature' does not support 0.0 with this model.","code":"unsupported_value","param":"temperature"}})"),
       false, true},
      {wrapped(R"({"error":{"message":"bad request","details":{"response_format":1}}})"), false,
       false},
      {wrapped(R"({"error":{"message":"bad request"},"echo":["response_format"]})"), false, false},
      // A quoted key with a rejection phrase close by counts through the window.
      {wrapped(R"({"error":{"message":"bad"},"response_format":"not allowed"})"), true, false},
      // A message that itself holds JSON is inspected again.
      {wrapped(R"({"error":{"message":"{\"detail\":\"structured output unavailable\"}"}})"), true,
       false},
      // Upper case is lowered first; Unicode lower-casing applies.
      {wrapped(R"({"error":{"message":"RESPONSE_FORMAT IS NOT SUPPORTED"}})"), true, false},
      // Plain text.
      {"upstream said: structured output is off", true, false},
      {"upstream said \"json_schema\" everywhere", true, false},
      {"upstream said: \"json_schema\" everywhere", false, false},
      {"model endpoint x returned status 500: internal error", false, false},
      {"TEMPERATURE unsupported value", false, true},
      {"temperature is fine", false, false},
      {"unsupported_value somewhere", false, false},
      // A slice that does not parse is read as plain text.
      {"oops [response_format} broken", true, false},
      {"oops {\"response_format\": [} broken", false, false},
      // Below eight levels the walk stops; the window over the whole text still applies.
      {wrapped(nested(9, R"({"message":"json schema missing"})")), false, false},
      {wrapped(nested(6, R"({"message":"json schema missing"})")), true, false},
      {wrapped(nested(9, R"({"message":"json schema not supported"})")), true, false},
      // Windows are 60 bytes wide on each side.
      {wrapped(R"({"a":"not supported)" + padding + R"(","response_format":1})"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_retry_without_response_format(c.message), c.response_format) << c.message;
    EXPECT_EQ(should_retry_without_temperature(c.message), c.temperature) << c.message;
  }
}

TEST(PreferenceRejection, TextInspections) {
  struct Case {
    std::string text;
    bool rejects;
  };
  const std::vector<Case> cases = {
      {R"({"response_format":1})", false},
      {R"([ "json schema" ])", false},
      {R"(x: "response_format")", false},
      {R"("response_format")", true},  // the opening quote is the first character
      {R"(a "response_format" b)", true},
      {R"({"response_format:x")", true},
      {R"({"a":1, "response_format" is not permitted)", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_rejects_structured_output(c.text), c.rejects) << c.text;
  }
  EXPECT_TRUE(rejection_near("the response_format is unsupported", "response_format"));
  EXPECT_FALSE(rejection_near("response_format", "response_format"));
  // A window edge inside a multi-byte character is moved outward to the character's edge.
  const std::string before = "é" + std::string(59, ' ');
  EXPECT_FALSE(
      rejection_near(before + "response_format" + std::string(59, ' ') + "ü", "response_format"));
  EXPECT_TRUE(rejection_near("éé response_format ü not allowed", "response_format"));
  EXPECT_FALSE(rejection_near(
      std::string(61, ' ') + "not allowed" + std::string(60, ' ') + "response_format",
      "response_format"));
  EXPECT_FALSE(parse_json_body("] then ["));
  EXPECT_FALSE(parse_json_body("{not json}"));
  EXPECT_EQ(parse_json_body("x [1,2] y")->dump(), "[1,2]");
}

TEST(PreferenceAnswer, ExtractContentAndUsage) {
  struct Case {
    std::string body;
    std::optional<std::string> content;
    std::optional<PreferenceUsage> usage;
  };
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":7,"completion_tokens":3}})",
       "x", PreferenceUsage{7, 3}},
      {R"({"choices":[{"message":{"content":""}}]})", "", std::nullopt},
      {R"({"choices":[],"usage":null})", std::nullopt, PreferenceUsage{0, 0}},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt, std::nullopt},
      {R"({"choices":[{"message":{}}]})", std::nullopt, std::nullopt},
      {R"({"choices":[{}]})", std::nullopt, std::nullopt},
      {R"({"choices":{"message":{"content":"x"}}})", std::nullopt, std::nullopt},
      {R"({"choices":[{"message":{"content":["x"]}}]})", std::nullopt, std::nullopt},
      {R"([1])", std::nullopt, std::nullopt},
      {R"({"usage":{"prompt_tokens":-5,"completion_tokens":2.5}})", std::nullopt,
       PreferenceUsage{0, 0}},
      {R"({"usage":{"prompt_tokens":4294967297,"completion_tokens":"9"}})", std::nullopt,
       PreferenceUsage{1, 0}},
      {R"({"usage":"lots"})", std::nullopt, PreferenceUsage{0, 0}},
  };
  for (const auto& c : cases) {
    auto answer = extract_content_and_usage(c.body);
    ASSERT_TRUE(answer) << c.body;
    EXPECT_EQ(answer->content, c.content) << c.body;
    EXPECT_EQ(answer->usage, c.usage) << c.body;
  }
  auto broken = extract_content_and_usage("not json");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Failed to parse LLM response: "));
}

TEST(PreferenceAnswer, MapModelCallErrorTable) {
  using K = SignalEvaluationError::Kind;
  struct Case {
    models::UpstreamCallError error;
    K kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {models::UpstreamCallError::model_not_found("judge"), K::Inference,
       "Model 'judge' not found"},
      {models::UpstreamCallError::timeout("request timed out after 5ms"), K::Timeout,
       "request timed out after 5ms"},
      {models::UpstreamCallError::model_call_failed("boom"), K::Inference,
       "External LLM API call failed: boom"},
      {models::UpstreamCallError::invalid_strategy("whatever"), K::Inference,
       "Invalid strategy for preference classification"},
      {models::UpstreamCallError::streaming_unsupported("no"), K::Inference,
       "Streaming unsupported for preference classification: no"},
      {models::UpstreamCallError::context_length_exceeded("too long"), K::Inference,
       "Context length exceeded: too long"},
      {models::UpstreamCallError::model_call_failed(
           "model endpoint 'https://user:key@host/v1' returned status 401 Unauthorized: no"),
       K::Inference,
       "External LLM API call failed: model endpoint 'https://***@host/v1' returned status 401 "
       "Unauthorized: no"},
  };
  for (const auto& c : cases) {
    auto mapped = map_model_call_error(c.error);
    EXPECT_EQ(mapped.kind(), c.kind) << c.error.to_string();
    EXPECT_EQ(mapped.message(), c.message);
  }
  EXPECT_EQ(redact_urls_in_text("a http://u:p@h:1/x and https://h/y?q=a@b, ftp://k@z"),
            "a http://***@h:1/x and https://h/y?q=a@b, ftp://***@z");
}

}  // namespace
}  // namespace plovrek::signals::preference_classifier
