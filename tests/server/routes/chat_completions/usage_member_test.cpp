/*
 * Checks that a chat body asks for usage only when stream_options.include_usage is the JSON
 * boolean true, and that a usage record becomes an object of its three token counts.
 */
#include "server/routes/chat_completions/usage_member.hpp"

#include <gtest/gtest.h>

namespace plovrek::server::routes::chat_completions {
namespace {

using nlohmann::json;

TEST(UsageMember, AsksForUsageOnlyWithIncludeUsageTrue) {
  struct Case {
    const char* members;
    bool asks;
  } cases[] = {
      {R"({"stream_options":{"include_usage":true}})", true},
      {R"({"stream_options":{"include_usage":false}})", false},
      {R"({"stream_options":{"include_usage":1}})", false},
      {R"({"stream_options":{"include_usage":"true"}})", false},
      {R"({"stream_options":true})", false},
      {R"({"stream_options":{}})", false},
      {R"({})", false},
      {R"([{"stream_options":{"include_usage":true}}])", false},
  };
  // The last row wraps a matching object in an array, so a body that is no object must answer
  // false rather than throw.
  for (const auto& c : cases)
    EXPECT_EQ(asks_for_usage(json::parse(c.members)), c.asks) << c.members;
}

TEST(UsageMember, UsageValueWritesTheThreeCounts) {
  chat::Usage usage;
  usage.prompt_tokens = 3;
  usage.completion_tokens = 4;
  usage.total_tokens = 7;
  EXPECT_EQ(usage_value(usage),
            json::parse(R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":7})"));
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
