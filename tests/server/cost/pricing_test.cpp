/*
 * Tests the cost arithmetic: the price of one request, its savings against a baseline, and the
 * choice of that baseline.
 */
#include "server/cost/pricing.hpp"

#include <gtest/gtest.h>

namespace plovrek::server::cost {
namespace {

TEST(TokenCost, PricesCachedTokensApart) {
  ModelPricing p{0.25, 0.025, 2.00, 0.0, "USD"};
  // Prices are per million tokens: 800 uncached at 0.25, 200 cached at 0.025 and 500 completion at
  // 2.00 make 1205 / 1e6.
  EXPECT_NEAR(token_cost(p, {1000, 200, 500, 0}), 0.001205, 1e-12);
  // More cached than total: the uncached term is 0, the cached term uses the whole count.
  EXPECT_NEAR(token_cost(p, {100, 200, 0, 0}), 200 * 0.025 / 1e6, 1e-15);
}

TEST(RequestCostAndSavings, UnpricedModelsAndBaselines) {
  PricingTable table{{"m1", {0.25, 0.025, 2.00, 0.0, "EUR"}}};
  // The 0.5 is added on top of the model's 0.001205.
  auto priced = request_cost("m1", {1000, 200, 500, 0}, 0.5, table);
  EXPECT_EQ(priced.currency, "EUR");
  EXPECT_NEAR(priced.total_cost, 0.501205, 1e-12);
  auto unpriced = request_cost("other", {1000, 0, 500, 0}, 0.0, table);
  EXPECT_EQ(unpriced.currency, "USD");
  EXPECT_EQ(unpriced.model_cost, 0.0);

  EXPECT_EQ(savings(std::nullopt, {1000, 0, 0, 0}, 0.0), 0.0);
  ModelPricing cheap{0.01, 0, 0.01, 0, "USD"};
  // The baseline would cost 0.00002, less than the 1.0 spent, so savings stop at 0.
  EXPECT_EQ(savings(cheap, {1000, 0, 1000, 0}, 1.0), 0.0);
  ModelPricing dear{10, 0, 10, 0, "USD"};
  EXPECT_NEAR(savings(dear, {1000, 0, 1000, 0}, 0.001), 0.02 - 0.001, 1e-12);
}

TEST(BaselinePricing, NamedOrMostExpensive) {
  PricingTable table{{"a", {1, 0, 1, 0, "USD"}}, {"b", {5, 0, 5, 0, "USD"}}};
  EXPECT_EQ(resolve_baseline_pricing(std::string("a"), table)->prompt_per_1m, 1);
  // An unknown name gives no baseline; it does not fall back to the dearest model.
  EXPECT_EQ(resolve_baseline_pricing(std::string("zzz"), table), std::nullopt);
  EXPECT_EQ(resolve_baseline_pricing(std::nullopt, table)->prompt_per_1m, 5);
  EXPECT_EQ(resolve_baseline_pricing(std::nullopt, {}), std::nullopt);
}

}  // namespace
}  // namespace plovrek::server::cost
