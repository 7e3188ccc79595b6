/*
 * Checks that a changed request body is used when it still parses as a request, and that otherwise
 * the incoming request is routed and the changed body is put back to match it.
 */
#include "server/routes/chat_completions/routed_request.hpp"

#include <gtest/gtest.h>

namespace plovrek::server::routes::chat_completions {
namespace {

using nlohmann::json;

ChatCompletionRequest request(std::string model) {
  return *ChatCompletionRequest::from_value(
      json{{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
}

TEST(RoutedRequest, TakesValidMutationsAndResetsBrokenOnes) {
  auto incoming = request("auto");
  json mutated = *incoming.to_value();
  mutated["model"] = "m2";
  EXPECT_EQ(build_routed_request_from_context(incoming, mutated, "r").model, "m2");

  // Taken by value because the call overwrites it; the second body is an object but lacks
  // messages.
  for (json broken : {json::array(), json{{"model", "x"}}}) {
    auto routed = build_routed_request_from_context(incoming, broken, "r");
    EXPECT_EQ(routed.model, "auto");
    EXPECT_EQ(broken, *incoming.to_value());
  }
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
