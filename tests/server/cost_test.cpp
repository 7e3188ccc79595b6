/*
 * Tests the path from a model's answer to the cost headers of the response: token counts are read
 * from the JSON, priced with the model's table entry, compared with a baseline, and written out as
 * headers that plugins may then override. Bad input along the way leads to a default or a skipped
 * header, not a failure.
 */
#include "server/cost.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace plovrek::server::cost {
namespace {

using nlohmann::json;

TEST(ExtractTokenUsage, ReadsNonNegativeIntegersOnly) {
  struct Case {
    const char* answer;
    // In order: prompt tokens, cached prompt tokens, completion tokens, cached completion tokens.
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

TEST(TokenCost, PricesCachedTokensApart) {
  // The first three are prices per million prompt, cached prompt and completion tokens, so cached
  // tokens here cost a tenth of fresh ones.
  ModelPricing p{0.25, 0.025, 2.00, 0.0, "USD"};
  EXPECT_NEAR(token_cost(p, {1000, 200, 500, 0}), 0.001205, 1e-12);
  // More cached than total: the uncached term is 0, the cached term uses the whole count.
  EXPECT_NEAR(token_cost(p, {100, 200, 0, 0}), 200 * 0.025 / 1e6, 1e-15);
}

TEST(RequestCostAndSavings, UnpricedModelsAndBaselines) {
  PricingTable table{{"m1", {0.25, 0.025, 2.00, 0.0, "EUR"}}};
  auto priced = request_cost("m1", {1000, 200, 500, 0}, 0.5, table);
  EXPECT_EQ(priced.currency, "EUR");
  EXPECT_NEAR(priced.total_cost, 0.501205, 1e-12);
  // A model without a price still gets a result, with a cost of zero in USD.
  auto unpriced = request_cost("other", {1000, 0, 500, 0}, 0.0, table);
  EXPECT_EQ(unpriced.currency, "USD");
  EXPECT_EQ(unpriced.model_cost, 0.0);

  EXPECT_EQ(savings(std::nullopt, {1000, 0, 0, 0}, 0.0), 0.0);
  ModelPricing cheap{0.01, 0, 0.01, 0, "USD"};
  EXPECT_EQ(savings(cheap, {1000, 0, 1000, 0}, 1.0), 0.0);
  // 2000 tokens at 10 per million cost 0.02, from which the 0.001 actually spent is taken.
  ModelPricing dear{10, 0, 10, 0, "USD"};
  EXPECT_NEAR(savings(dear, {1000, 0, 1000, 0}, 0.001), 0.02 - 0.001, 1e-12);
}

TEST(BaselinePricing, NamedOrMostExpensive) {
  PricingTable table{{"a", {1, 0, 1, 0, "USD"}}, {"b", {5, 0, 5, 0, "USD"}}};
  EXPECT_EQ(resolve_baseline_pricing(std::string("a"), table)->prompt_per_1m, 1);
  EXPECT_EQ(resolve_baseline_pricing(std::string("zzz"), table), std::nullopt);
  // With no name given, the dearest entry is the baseline, here "b" at 5.
  EXPECT_EQ(resolve_baseline_pricing(std::nullopt, table)->prompt_per_1m, 5);
  EXPECT_EQ(resolve_baseline_pricing(std::nullopt, {}), std::nullopt);
}

TEST(CostHeaders, OrderFormatAndInvalidValues) {
  plovrek::testing::LogCapture cap;
  http::Headers h;
  inject_cost_headers(h, "m1", RequestCost{"USD", 0.0012049, 0, 0.0012049}, 1000, 500);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], (http::Header{"x-plovrek-cost", "0.001205"}));
  EXPECT_EQ(h[1], (http::Header{"x-plovrek-model", "m1"}));
  EXPECT_EQ(h[2], (http::Header{"x-plovrek-tokens-prompt", "1000"}));
  EXPECT_EQ(h[3], (http::Header{"x-plovrek-tokens-completion", "500"}));

  http::Headers bad;
  inject_cost_headers(bad, "m\n1", RequestCost{}, 1, 2);
  EXPECT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[0].value, "0.000000");
  EXPECT_TRUE(cap.contains("Invalid x-plovrek-model header value; skipping"));
}

TEST(CostHeaders, PluginHeadersOverrideAndAreChecked) {
  plovrek::testing::LogCapture cap;
  http::Headers h{{"x-plovrek-cost", "0.1"}};
  // Names match without regard to case, so the first entry replaces the existing value. The space
  // in "bad name" and the carriage return in "a\rb" get those two skipped, while bytes above ASCII
  // are allowed in a value, which leaves two headers.
  apply_response_header_mutations(
      h, {{"X-Plovrek-Cost", "n/a"}, {"bad name", "v"}, {"x-ok", "a\rb"}, {"x-team", "\xC3\xA9"}});
  EXPECT_EQ(h.size(), 2u);
  // Picks the cost header by name, so the check does not depend on where the override put it.
  EXPECT_EQ(http::Header("x-plovrek-cost", "n/a"), h[0].name == "x-plovrek-cost" ? h[0] : h[1]);
  EXPECT_TRUE(cap.contains("Invalid header name in response_headers; skipping"));
  EXPECT_TRUE(cap.contains("Invalid header value in response_headers; skipping"));
}

}  // namespace
}  // namespace plovrek::server::cost
