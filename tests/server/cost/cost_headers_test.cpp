/*
 * Checks the order and format of the headers that inject_cost_headers adds, and that an unusable
 * value is dropped with a warning.
 */
#include "server/cost/cost_headers.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace plovrek::server::cost {
namespace {

using usage::RequestCost;

TEST(CostHeaders, OrderFormatAndInvalidValues) {
  plovrek::testing::LogCapture cap;
  http::Headers h;
  // At six decimals 0.0012049 rounds up to 0.001205.
  inject_cost_headers(h, "m1", RequestCost{"USD", 0.0012049, 0, 0.0012049}, 1000, 500);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], (http::Header{"x-plovrek-cost", "0.001205"}));
  EXPECT_EQ(h[1], (http::Header{"x-plovrek-model", "m1"}));
  EXPECT_EQ(h[2], (http::Header{"x-plovrek-tokens-prompt", "1000"}));
  EXPECT_EQ(h[3], (http::Header{"x-plovrek-tokens-completion", "500"}));

  http::Headers bad;
  // A newline is not allowed in a header value, so the model header alone is left out.
  inject_cost_headers(bad, "m\n1", RequestCost{}, 1, 2);
  EXPECT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[0].value, "0.000000");
  EXPECT_TRUE(cap.contains("Invalid x-plovrek-model header value; skipping"));
}

}  // namespace
}  // namespace plovrek::server::cost
