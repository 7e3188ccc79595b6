#include <gtest/gtest.h>

#include "routing/algorithms/confidence.hpp"
#include "routing/algorithms/ratings.hpp"
#include "routing/algorithms/selection.hpp"
#include "tests/routing/config_builders.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::routing::algorithms {
namespace {

using config::schema::ConditionOperator;
using config::schema::ConfidenceConfig;
using config::schema::HybridWeightsConfig;
using config::schema::ModelPricing;
using config::schema::ModelRefConfig;
using config::schema::RatingsConfig;
using config::schema::RuleCondition;
using signals::SignalEvaluationCollection;
using signals::SignalEvaluationResult;

using testing::refs;

// A collection with one result per score, named s0, s1, ..., and conditions naming them all.
struct Scored {
  SignalEvaluationCollection signals;
  std::vector<RuleCondition> conditions;
};
Scored scored(std::vector<float> scores) {
  Scored s;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    std::string name = "embedding.s" + std::to_string(i);
    (void)s.signals.insert_result(SignalEvaluationResult(name, scores[i], true));
    s.conditions.push_back(RuleCondition{name, ConditionOperator::Equals,
                                         utils::yaml::YamlValue::boolean(true), std::nullopt});
  }
  return s;
}

ConfidenceConfig confidence(float threshold) {
  ConfidenceConfig c;
  c.threshold = threshold;
  return c;
}

PricingTable prices(std::string model, double prompt, double completion) {
  ModelPricing p;
  p.prompt_per_1m = prompt;
  p.completion_per_1m = completion;
  return PricingTable{{std::move(model), p}};
}

TEST(ConfidenceAlgorithmTest, ThresholdChoosesFirstConfidentElseLast) {
  auto high = scored({0.8f, 0.3f});
  auto r = ConfidenceAlgorithm::select(confidence(0.75f), refs({"small", "large"}), high.signals,
                                       high.conditions, nullptr, nullptr, false, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->selected_model, "small");
  EXPECT_FLOAT_EQ(r->score, 0.8f);
  EXPECT_EQ(r->algorithm_type, "confidence");
  EXPECT_EQ(r->candidate_scores, (CandidateScores{{"small", 0.8f}, {"large", 0.8f}}));

  auto low = scored({0.6f, 0.3f});
  r = ConfidenceAlgorithm::select(confidence(0.75f), refs({"small", "large"}), low.signals,
                                  low.conditions, nullptr, nullptr, false, std::nullopt);
  EXPECT_EQ(r->selected_model, "large");
  EXPECT_FLOAT_EQ(r->score, 0.6f);

  // No results for the conditions: score 0.
  Scored nothing = scored({});
  nothing.conditions = high.conditions;
  r = ConfidenceAlgorithm::select(confidence(0.0f), refs({"a", "b"}), nothing.signals,
                                  nothing.conditions, nullptr, nullptr, false, std::nullopt);
  EXPECT_EQ(r->selected_model, "a");
  r = ConfidenceAlgorithm::select(confidence(0.1f), refs({"a", "b"}), nothing.signals,
                                  nothing.conditions, nullptr, nullptr, false, std::nullopt);
  EXPECT_EQ(r->selected_model, "b");

  auto empty = ConfidenceAlgorithm::select(confidence(0.5f), {}, high.signals, high.conditions,
                                           nullptr, nullptr, false, std::nullopt);
  EXPECT_EQ(empty.error(), "modelRefs cannot be empty for confidence algorithm");
}

TEST(ConfidenceAlgorithmTest, CostPenalty) {
  auto s = scored({0.8f});
  auto table = prices("small", 1.0, 2.0);
  auto r = ConfidenceAlgorithm::select(confidence(0.75f), refs({"small", "unpriced"}), s.signals,
                                       s.conditions, nullptr, &table, true, std::nullopt);
  EXPECT_EQ(r->selected_model, "small");
  EXPECT_NEAR(r->candidate_scores[0].second, 0.7955f, 1e-6);
  EXPECT_FLOAT_EQ(r->candidate_scores[1].second, 0.8f);

  auto dear = prices("m", 150.0, 600.0);
  EXPECT_FLOAT_EQ(cost_penalty("m", 0.3f, &dear), 0.3f);
  EXPECT_FLOAT_EQ(cost_penalty("m", 0.0f, &dear), 0.0f);
  EXPECT_FLOAT_EQ(cost_penalty("other", 0.3f, &dear), 0.0f);
  EXPECT_FLOAT_EQ(cost_penalty("m", 0.3f, nullptr), 0.0f);

  auto disabled = confidence(0.0f);
  disabled.cost_quality_tradeoff = 0.0f;
  r = ConfidenceAlgorithm::select(disabled, refs({"m"}), s.signals, s.conditions, nullptr, &dear,
                                  true, 0.5f);
  EXPECT_FLOAT_EQ(r->score, 0.8f);
  EXPECT_FLOAT_EQ(effective_tradeoff(false, 0.9f, 0.5f), 0.0f);
  EXPECT_FLOAT_EQ(effective_tradeoff(true, std::nullopt, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(effective_tradeoff(true, std::nullopt, std::nullopt), 0.3f);
}

TEST(ConfidenceAlgorithmTest, MethodWithoutAnswerFallsBackWithDebugEvent) {
  auto s = scored({0.8f});
  auto c = confidence(0.5f);
  auto plain = ConfidenceAlgorithm::select(c, refs({"a", "b"}), s.signals, s.conditions, nullptr,
                                           nullptr, false, std::nullopt);
  c.confidence_method = "margin";
  testing::LogCapture logs;
  auto with_method = ConfidenceAlgorithm::select(c, refs({"a", "b"}), s.signals, s.conditions,
                                                 nullptr, nullptr, false, std::nullopt);
  EXPECT_EQ(with_method->candidate_scores, plain->candidate_scores);
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].level, utils::log::Level::Debug);
  EXPECT_EQ(logs.events()[0].target, "plovrek::routing::algorithms::confidence");
  EXPECT_EQ(logs.events()[0].message,
            "No response body available for logprob-based confidence method; falling back to "
            "signal-based scoring");
}

TEST(ConfidenceAlgorithmTest, AnswerWithoutLogprobs) {
  auto s = scored({0.4f});
  auto answer = nlohmann::json::parse(R"({"choices":[]})");
  auto c = confidence(0.5f);
  c.confidence_method = "margin";
  c.on_error = "fail";
  auto failed = ConfidenceAlgorithm::select(c, refs({"a"}), s.signals, s.conditions, &answer,
                                            nullptr, false, std::nullopt);
  EXPECT_EQ(failed.error(),
            "Logprobs not found in model response for confidence_method 'margin' and on_error "
            "is 'fail'");
  c.on_error = "skip";
  auto skipped = ConfidenceAlgorithm::select(c, refs({"a"}), s.signals, s.conditions, &answer,
                                             nullptr, false, std::nullopt);
  EXPECT_FLOAT_EQ(skipped->score, 0.4f);

  auto with_logprobs = nlohmann::json::parse(
      R"({"choices":[{"logprobs":{"content":[{"logprob":-0.3,"top_logprobs":[{"logprob":-0.3}]}]}}]})");
  auto used = ConfidenceAlgorithm::select(c, refs({"a"}), s.signals, s.conditions, &with_logprobs,
                                          nullptr, false, std::nullopt);
  EXPECT_NEAR(used->score, 1.0f - std::exp(-2.0f / 3.0f), 1e-6);
}

TEST(LogprobTest, StatisticsAndConfidence) {
  auto answer = nlohmann::json::parse(R"({"choices":[{"logprobs":{"content":[
      {"logprob":-0.2,"top_logprobs":[{"logprob":-0.2},{"logprob":-1.2}]},
      {"logprob":"x"},
      {"logprob":-0.4,"top_logprobs":[{"logprob":-0.4}]}]}}]})");
  auto stats = extract_logprobs_from_response(answer);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->token_count, 2u);
  EXPECT_NEAR(stats->avg_logprob, -0.3f, 1e-6);
  EXPECT_NEAR(stats->avg_margin, 1.5f, 1e-6);
  for (const char* bad : {R"({})", R"({"choices":[{}]})", R"({"choices":[{"logprobs":null}]})",
                          R"({"choices":[{"logprobs":{"content":[]}}]})", R"([1])"}) {
    EXPECT_FALSE(extract_logprobs_from_response(nlohmann::json::parse(bad)).has_value()) << bad;
  }

  auto conf = [](std::string_view method, float avg_lp, float avg_margin,
                 std::optional<HybridWeightsConfig> w = std::nullopt) {
    return compute_logprob_confidence(method, LogprobStats{1, avg_lp, avg_margin}, w);
  };
  EXPECT_NEAR(conf("avg_logprob", -0.3f, 0), 0.9f, 1e-6);
  EXPECT_FLOAT_EQ(conf("avg_logprob", -4.0f, 0), 0.0f);
  EXPECT_FLOAT_EQ(conf("avg_logprob", 0.5f, 0), 1.0f);
  EXPECT_NEAR(conf("margin", 0, 2.0f), 0.4866f, 1e-4);
  EXPECT_FLOAT_EQ(conf("margin", 0, -1.0f), 0.0f);
  // a = 0.9 and m = 0.5 (avg margin 3 ln 2).
  EXPECT_NEAR(conf("hybrid", -0.3f, 3.0f * std::log(2.0f), HybridWeightsConfig{0.3f, 0.7f}), 0.62f,
              1e-6);
  EXPECT_NEAR(conf("hybrid", -0.3f, 3.0f * std::log(2.0f)), 0.7f, 1e-6);
  EXPECT_FLOAT_EQ(conf("Margin", 0, 2.0f), 0.0f);
}

TEST(SelectModelWithAlgorithmTest, FitCheckNarrowsReferences) {
  auto s = scored({0.9f});
  ContextFitCheck fit{
      std::make_shared<const ContextWindowTable>(ContextWindowTable{{"a", 100}, {"b", 100}}), 500,
      0, 0.1};
  config::schema::RoutingAlgorithm algorithm = confidence(0.5f);
  auto r = select_model_with_algorithm(algorithm, refs({"a", "b", "c"}), s.signals, s.conditions,
                                       nullptr, nullptr, false, std::nullopt, &fit);
  EXPECT_EQ(r->selected_model, "c");
  EXPECT_EQ(r->candidate_scores.size(), 1u);
}

RatingsConfig ratings(std::optional<std::string> policy, std::optional<std::string> on_error = {}) {
  RatingsConfig c;
  c.policy = std::move(policy);
  c.on_error = std::move(on_error);
  return c;
}

TEST(RatingsAlgorithmTest, Policies) {
  auto s = scored({0.5f});
  auto three = refs({"a", "b", "c"});
  auto r = RatingsAlgorithm::select(ratings(std::nullopt), three, s.signals, s.conditions, nullptr,
                                    false, std::nullopt);
  EXPECT_EQ(r->selected_model, "a");
  EXPECT_EQ(r->algorithm_type, "ratings");

  r = RatingsAlgorithm::select(ratings("prefer_last"), three, s.signals, s.conditions, nullptr,
                               false, std::nullopt);
  EXPECT_EQ(r->selected_model, "c");
  EXPECT_FLOAT_EQ(r->candidate_scores[0].second, 0.5f);
  EXPECT_FLOAT_EQ(r->candidate_scores[1].second, 0.5001f);
  EXPECT_FLOAT_EQ(r->candidate_scores[2].second, 0.5002f);

  r = RatingsAlgorithm::select(ratings("prefer_first"), three, s.signals, s.conditions, nullptr,
                               false, std::nullopt);
  EXPECT_EQ(r->selected_model, "a");
  EXPECT_FLOAT_EQ(r->candidate_scores[0].second, 0.5003f);
  EXPECT_FLOAT_EQ(r->candidate_scores[2].second, 0.5001f);

  auto high = scored({0.8f});
  r = RatingsAlgorithm::select(ratings("lowest"), three, high.signals, high.conditions, nullptr,
                               false, std::nullopt);
  EXPECT_NEAR(r->score, 0.2f, 1e-6);

  auto mid = scored({0.6f});
  auto table = prices("a", 10.0, 30.0);
  auto cfg = ratings("highest");
  cfg.cost_quality_tradeoff = 0.5f;
  r = RatingsAlgorithm::select(cfg, refs({"a", "b"}), mid.signals, mid.conditions, &table, true,
                               std::nullopt);
  EXPECT_EQ(r->selected_model, "b");
  EXPECT_NEAR(r->candidate_scores[0].second, 0.5f, 1e-6);
  EXPECT_FLOAT_EQ(r->candidate_scores[1].second, 0.6f);

  auto low = scored({0.1f});
  auto dear = prices("a", 1000.0, 1000.0);
  r = RatingsAlgorithm::select(cfg, refs({"a"}), low.signals, low.conditions, &dear, true,
                               std::nullopt);
  EXPECT_FLOAT_EQ(r->score, 0.0f);

  EXPECT_EQ(RatingsAlgorithm::select(cfg, {}, s.signals, s.conditions, nullptr, false, std::nullopt)
                .error(),
            "modelRefs cannot be empty for ratings algorithm");
}

TEST(RatingsAlgorithmTest, UnknownPolicy) {
  auto s = scored({0.5f});
  auto three = refs({"a", "b", "c"});
  {
    testing::LogCapture logs;
    auto r = RatingsAlgorithm::select(ratings("Highest"), three, s.signals, s.conditions, nullptr,
                                      false, std::nullopt);
    EXPECT_EQ(r->selected_model, "a");
    EXPECT_FLOAT_EQ(r->score, 0.0f);
    EXPECT_EQ(r->candidate_scores, (CandidateScores{{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}}));
    auto events = logs.events();
    ASSERT_EQ(events.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(events[i].message, "Ratings scoring failed for model; skipping");
      EXPECT_EQ(events[i].level, utils::log::Level::Warn);
    }
    EXPECT_EQ(events[3].message,
              "All models failed scoring in ratings algorithm; selecting first model as fallback");
  }
  testing::LogCapture logs;
  auto failed = RatingsAlgorithm::select(ratings("Highest", "fail"), three, s.signals, s.conditions,
                                         nullptr, false, std::nullopt);
  EXPECT_EQ(failed.error(),
            "Ratings scoring failed for model 'a': Unknown ratings policy 'Highest' for model 'a'");
  EXPECT_EQ(logs.events().size(), 1u);
}

}  // namespace
}  // namespace plovrek::routing::algorithms
