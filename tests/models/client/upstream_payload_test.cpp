#include "models/client/upstream_payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/models/client/scripted_model_caller.hpp"
#include "utils/json/write.hpp"

namespace plovrek::models::client {
namespace {

// A body the road wrote itself goes out exactly as the same body read from text: the model, the
// provider and the stream members are spliced in by the members' spans.
TEST(UpstreamPayload, AWrittenObjectGoesOutAsTheSameBodyFromText) {
  const std::vector<std::string> bodies = {
      R"({})",
      R"({"messages":[{"content":"hi \"x\"","role":"user"}],"model":"auto"})",
      R"({"a":1,"model":"x","n":2,"provider":{"only":["q"]},"stream_options":{"b":1},"z":[]})",
      R"({"k\"ey":"v","presence_penalty":0.5,"stream":false,"\u00e9":{"model":"inner"}})",
  };
  config::schema::ProviderRoutingConfig routing;
  routing.sort = "latency";
  const std::vector<std::optional<config::schema::ProviderRoutingConfig>> routings = {std::nullopt,
                                                                                      routing};
  for (const auto& text : bodies) {
    const UpstreamBody read = testing::body_of(text);
    const UpstreamBody written = testing::written_body_of(text);
    ASSERT_NE(written.members(), nullptr);
    EXPECT_EQ(*written.written(), *read.written()) << text;
    // The value, parsed when asked for, is the body's.
    EXPECT_EQ(*written.value(), *read.value()) << text;
    for (const auto& r : routings) {
      EXPECT_EQ(rewrite_body(written, "large", r), rewrite_body(read, "large", r)) << text;
      for (const bool usage : {false, true}) {
        EXPECT_EQ(prepare_streaming_payload(written, "large", usage, r),
                  prepare_streaming_payload(read, "large", usage, r))
            << text << " usage " << usage;
      }
    }
  }
}

}  // namespace
}  // namespace plovrek::models::client
