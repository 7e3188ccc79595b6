/*
 * Feeds JSON answers to extract_token_usage and compares the whole result. The 7 passed in is the
 * prompt count used when the answer has no usable one, as with 12.0 or -3. 4294967297 is 2^32 + 1,
 * of which the low 32 bits remain, giving 1.
 */
#include "server/cost/answer_usage.hpp"

#include <gtest/gtest.h>

namespace plovrek::server::cost {
namespace {

using nlohmann::json;

TEST(ExtractTokenUsage, ReadsNonNegativeIntegersOnly) {
  struct Case {
    const char* answer;
    TokenUsage expected;
  } cases[] = {
      {R"({})", {7, 0, 0, 0}},
      {R"({"usage":null})", {7, 0, 0, 0}},
      {R"({"usage":"x"})", {7, 0, 0, 0}},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":12.0}})", {7, 0, 0, 0}},
      {R"({"usage":{"prompt_tokens":-3,"completion_tokens":"5"}})", {7, 0, 0, 0}},
      {R"({"usage":{"prompt_tokens":4294967297,"completion_tokens":5}})", {1, 0, 5, 0}},
      {R"({"usage":{"prompt_tokens":1000,"completion_tokens":500,
          "prompt_tokens_details":{"cached_tokens":200},
          "completion_tokens_details":{"cached_tokens":3}}})",
       {1000, 200, 500, 3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_token_usage(json::parse(c.answer), 7), c.expected) << c.answer;
}

}  // namespace
}  // namespace plovrek::server::cost
