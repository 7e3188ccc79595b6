/*
 * Checks the token arithmetic that decides whether a request fits a model, then the filtering
 * built on it. A small builder wraps a literal window table in a shared pointer, and the tests
 * read windows, fits and surviving references from the result. Log captures are opened before the
 * filtering call, because the skip events are compared too.
 */
#include "routing/algorithms/context_fit.hpp"

#include <gtest/gtest.h>

#include "tests/routing/config_builders.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::routing::algorithms {
namespace {

using config::schema::ModelRefConfig;

ContextFitCheck check(ContextWindowTable table, std::uint64_t estimated, std::uint64_t reserved,
                      double headroom) {
  return ContextFitCheck{std::make_shared<const ContextWindowTable>(std::move(table)), estimated,
                         reserved, headroom};
}

using testing::refs;

TEST(ContextFitCheckTest, EffectiveWindowAndFit) {
  // 8192 less 10% headroom is 7372.8, cut down to 7372. 7000 + 372 lands exactly on it and still
  // fits; one more reserved token does not.
  auto c = check({{"m", 8192}}, 7000, 372, 0.1);
  EXPECT_EQ(c.effective_window("m"), 7372u);
  EXPECT_TRUE(c.fits("m"));
  c.reserved_output_tokens = 373;
  EXPECT_FALSE(c.fits("m"));
  EXPECT_EQ(c.effective_window("unknown"), std::nullopt);
  EXPECT_TRUE(c.fits("unknown"));

  EXPECT_EQ(check({{"m", 8192}}, 0, 0, 0.0).effective_window("m"), 8192u);
  // Saturation: a negative product gives 0, a huge needed count does not wrap.
  EXPECT_EQ(check({{"m", 100}}, 0, 0, 1.5).effective_window("m"), 0u);
  // A plain 64-bit sum would wrap to 9 here and pass for the 100-token window.
  EXPECT_FALSE(check({{"m", 100}}, UINT64_MAX, 10, 0.0).fits("m"));
  EXPECT_TRUE(check({}, 1'000'000, 0, 0.1).fits("m"));
  EXPECT_TRUE(ContextFitCheck{}.fits("m"));
}

TEST(ContextFitCheckTest, EligibleRefsSkipsWhatDoesNotFitUnlessNothingFits) {
  auto c = check({{"m1", 4096}, {"m3", 128000}}, 4000, 1000, 0.1);
  testing::LogCapture logs;
  // m2 has no table entry, so it is kept. m1 is listed twice and dropped twice, since 5000 exceeds
  // 3686 (4096 x 0.9, cut down).
  auto eligible = c.eligible_refs(refs({"m1", "m2", "m3", "m1"}));
  ASSERT_EQ(eligible.size(), 2u);
  EXPECT_EQ(eligible[0].model, "m2");
  EXPECT_EQ(eligible[1].model, "m3");
  auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);  // once per reference that does not fit
  EXPECT_EQ(events[0].level, utils::log::Level::Info);
  EXPECT_EQ(events[0].target, "plovrek::routing::algorithms");
  EXPECT_EQ(events[0].message,
            "Skipping model ref: estimated request exceeds effective context window");
  EXPECT_EQ(events[0].fields,
            (utils::log::Fields{
                {"model", "m1"}, {"estimated_tokens", "5000"}, {"effective_window", "3686"}}));

  testing::LogCapture none_fit_logs;
  // When nothing fits, the whole list comes back and no skip is logged, so the caller still has
  // candidates.
  auto all = check({{"a", 10}, {"b", 20}}, 100, 0, 0.1).eligible_refs(refs({"a", "b"}));
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(none_fit_logs.events().empty());
  EXPECT_EQ(check({}, 5, 5, 0.1).eligible_refs(refs({"x", "y"})).size(), 2u);
}

}  // namespace
}  // namespace plovrek::routing::algorithms
