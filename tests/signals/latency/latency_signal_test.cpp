/*
 * Runs the latency evaluator against a cache filled with known time-per-token figures and checks
 * the match, the score and the metadata text. One helper fills the cache, another builds the
 * context and evaluates it, so each test states just a threshold, figures and candidates.
 * Shortfalls such as a missing cache come back as unmatched results with a reason, not as errors.
 */
#include "signals/latency/latency_signal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/async/runtime.hpp"

namespace plovrek::signals::latency {
namespace {

using utils::async::block_on;
using Metadata = std::map<std::string, std::string>;

// Writes each figure as a total over 1000 tokens: 0.02 goes in as 20 over 1000, and the quotient
// gives 0.02 back.
std::shared_ptr<cache::TpotCache> cache_with(std::vector<std::pair<std::string, double>> figures) {
  auto cache = std::make_shared<cache::TpotCache>();
  for (auto& [model, tpot] : figures) block_on(cache->update_tpot(model, tpot * 1000.0, 1000));
  return cache;
}

SignalEvaluationResult run(std::optional<double> max_tpot, std::shared_ptr<cache::TpotCache> cache,
                           std::optional<std::string> candidates) {
  LatencySignalEvaluator e("fast", max_tpot);
  SignalEvaluationContext ctx("r", "t");
  ctx.tpot_cache = std::move(cache);
  // Without candidates the key stays absent, which is a different case from a list that is present
  // but blank.
  if (candidates) ctx.metadata["candidate_models"] = *candidates;
  return *block_on(e.evaluate(ctx));
}

TEST(LatencySignalTest, FiguresAgainstThreshold) {
  auto both = cache_with({{"a", 0.02}, {"b", 0.08}});
  auto r = run(0.05, both, "a,b");
  EXPECT_EQ(r.name, "latency.fast");
  EXPECT_TRUE(r.matched);
  // The score is the share of the threshold left unused: 1 - 0.02 / 0.05 = 0.6, taken from the
  // best model.
  EXPECT_EQ(r.score, 0.6f);
  EXPECT_EQ(r.metadata, (Metadata{{"best_model", "a"},
                                  {"best_tpot", "0.02"},
                                  {"max_tpot", "0.05"},
                                  {"tpot_a", "0.02"},
                                  {"tpot_available", "true"},
                                  {"tpot_b", "0.08"}}));

  r = run(0.05, cache_with({{"slow", 0.06}}), "slow");
  EXPECT_FALSE(r.matched);
  // Clamped at zero, where the formula would give 1 - 0.06 / 0.05 = -0.2.
  EXPECT_EQ(r.score, 0.0f);
  EXPECT_EQ(r.metadata.at("best_tpot"), "0.06");

  // A figure equal to the threshold still matches, with a score of 0, so matched cannot be derived
  // from the score. The blanks around the name are trimmed.
  r = run(0.05, cache_with({{"edge", 0.05}}), " edge ");
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(r.score, 0.0f);

  r = run(0.1, cache_with({{"q", 0.025}}), "q");
  EXPECT_EQ(r.metadata.at("max_tpot"), "0.1");
  EXPECT_EQ(r.score, 0.75f);
  r = run(2.0, cache_with({{"tiny", 1e-7}}), "tiny");
  EXPECT_EQ(r.metadata.at("max_tpot"), "2");
  // Small figures are written out in plain decimals, not as 1e-07.
  EXPECT_EQ(r.metadata.at("tpot_tiny"), "0.0000001");
}

TEST(LatencySignalTest, Shortfalls) {
  auto r = run(std::nullopt, cache_with({{"a", 0.01}}), "a");
  EXPECT_EQ(r.metadata, (Metadata{{"error", "no_threshold_configured"}}));
  EXPECT_FALSE(r.matched);

  struct Case {
    std::shared_ptr<cache::TpotCache> cache;
    std::optional<std::string> candidates;
    std::string reason;
  };
  // The blank list is a shortfall of its own and does not fall back to every cached model, as an
  // absent list does.
  const Case cases[] = {
      {nullptr, "a", "no_tpot_cache"},
      {cache_with({{"a", 0.01}}), " , ,", "empty_candidate_models"},
      {cache_with({{"a", 0.01}}), "b,c", "no_tpot_data"},
      {std::make_shared<cache::TpotCache>(), std::nullopt, "no_tpot_data"},
      {std::make_shared<cache::TpotCache>(), "a", "no_tpot_data"},
  };
  for (const auto& c : cases) {
    auto res = run(0.05, c.cache, c.candidates);
    EXPECT_FALSE(res.matched) << c.reason;
    EXPECT_EQ(res.score, 0.0f);
    EXPECT_EQ(res.metadata,
              (Metadata{{"max_tpot", "0.05"}, {"reason", c.reason}, {"tpot_available", "false"}}))
        << c.reason;
  }
}

TEST(LatencySignalTest, CandidatesAndTies) {
  auto cache = cache_with({{"z", 0.01}, {"m", 0.01}, {"slow", 0.5}});
  // No candidate list: every cached model, ties to the first name in ascending order.
  auto all = run(0.05, cache, std::nullopt);
  EXPECT_EQ(all.metadata.at("best_model"), "m");
  // Models above the threshold are still reported.
  EXPECT_EQ(all.metadata.count("tpot_slow"), 1u);
  // A list: only listed models, ties to the first listed.
  auto listed = run(0.05, cache, "z,m");
  EXPECT_EQ(listed.metadata.at("best_model"), "z");
  EXPECT_EQ(listed.metadata.count("tpot_slow"), 0u);
}

}  // namespace
}  // namespace plovrek::signals::latency
