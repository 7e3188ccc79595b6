/*
 * Covers header traffic to and from plugins: the map built for them out of a request's headers,
 * and the changes they return being applied to a response's header list.
 */
#include "server/routes/chat_completions/plugin_headers.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

TEST(PluginHeaders, RequestHeadersAreLowerCaseVisibleAndTheLastDuplicateWins) {
  const http::Headers incoming{{"X-Team", "a"},       {"x-team", "b"},    {"x-tab", "a\tb"},
                               {"x-newline", "a\nb"}, {"x-del", "a\x7f"}, {"x-utf8", "\xC3\xA9"},
                               {"Authorization", "k"}};
  EXPECT_EQ(
      plugin_request_headers(incoming),
      (routing::plugins::HeaderMap{{"x-team", "b"}, {"x-tab", "a\tb"}, {"authorization", "k"}}));
}

TEST(PluginHeaders, ResponseHeadersOverrideTheCostHeadersAndAreChecked) {
  plovrek::testing::LogCapture cap;
  http::Headers h{{"x-plovrek-cost", "0.1"}};
  apply_response_header_mutations(
      h, {{"X-Plovrek-Cost", "n/a"}, {"bad name", "v"}, {"x-ok", "a\rb"}, {"x-team", "\xC3\xA9"}});
  // The cost header, overridden in place, and x-team remain. Bytes above 0x7F pass in a response
  // value, while the request map above drops x-utf8 for them.
  EXPECT_EQ(h.size(), 2u);
  // Accepts either order of the two entries.
  EXPECT_EQ(http::Header("x-plovrek-cost", "n/a"), h[0].name == "x-plovrek-cost" ? h[0] : h[1]);
  EXPECT_TRUE(cap.contains("Invalid header name in response_headers; skipping"));
  EXPECT_TRUE(cap.contains("Invalid header value in response_headers; skipping"));
  for (const auto& event : cap.events()) EXPECT_EQ(event.target, "plovrek::server::cost");
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
