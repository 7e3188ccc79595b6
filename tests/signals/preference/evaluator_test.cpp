/*
 * Runs preference evaluators through a registry against a scripted model caller, checking the
 * requests sent, the signal results, the usage records and the classification counter. A test
 * queues an answer on the caller, builds a context, keeps that context's external_calls handle,
 * evaluates, and then reads the handle back. The evaluators inside one Signals share a classifier,
 * which is how several signals come out of a single model request. The counter outlives a single
 * test, so it is compared with a reading taken before evaluation, under a user id of the test's
 * own.
 */
#include "signals/preference/evaluator.hpp"

#include <gtest/gtest.h>

#include <array>

#include "metrics/collectors.hpp"
#include "signals/evaluator.hpp"
#include "tests/signals/preference_classifier/fixture.hpp"

namespace plovrek::signals::preference {
namespace {

using models::UpstreamCallError;
using preference_classifier::PreferenceClassifier;
using preference_classifier::testing::classifier_with;
using preference_classifier::testing::code_routes;
using preference_classifier::testing::completion;
using preference_classifier::testing::run;
using preference_classifier::testing::ScriptedCaller;

using Calls = utils::async::Mutex<std::vector<ExternalCallUsage>>;

// The list travels as a coroutine parameter, not a capture: parameters live in the coroutine
// frame, while captures live in the lambda object and dangle if it goes first.
std::vector<ExternalCallUsage> recorded(std::shared_ptr<Calls> calls) {
  return run(
      [](std::shared_ptr<Calls> list) -> boost::asio::awaitable<std::vector<ExternalCallUsage>> {
        auto guard = co_await list->lock();
        // Copies the vector while the guard is held, so the caller gets a snapshot it can read
        // without locking.
        co_return *guard;
      }(std::move(calls)));
}

// Label order is category, runner-up, user. A series not yet recorded reads as 0.0, so a first
// "before" reading works.
double classification_count(std::string_view category, std::string_view runner_up,
                            std::string_view user) {
  const std::array<std::string_view, 3> labels{category, runner_up, user};
  return metrics::collectors::CLASSIFICATION_TOTAL()->get(labels).value_or(0.0);
}

struct Signals {
  std::shared_ptr<ScriptedCaller> caller = std::make_shared<ScriptedCaller>();
  EvaluatorRegistry registry;

  explicit Signals(bool scored = false) {
    // The caller pointer is shared with the classifier, so answers pushed after construction still
    // reach it.
    auto classifier = std::make_shared<const PreferenceClassifier>(
        classifier_with(caller, code_routes(), scored));
    for (const auto& route : code_routes()) {
      registry.add_evaluator(
          PreferenceSignalEvaluator::from_config_with_classifier(route, classifier));
    }
  }

  SignalEvaluationCollection evaluate(SignalEvaluationContext ctx) {
    return run(registry.evaluate_all(std::move(ctx)));
  }
};

TEST(PreferenceSignal, ThreeEvaluatorsShareOneClassificationAndOneUsage) {
  Signals s;
  s.caller->push(
      completion(R"({"route":"code_review"})", R"({"prompt_tokens":100,"completion_tokens":10})"));
  const double before = classification_count("code_review", "", "pref-user-1");
  auto ctx = SignalEvaluationContext("r1", "fallback text").with_user_id("pref-user-1");
  ctx.preference_context = "user: review my diff";
  // evaluate receives a copy of ctx, but this shared pointer still leads to the list that the
  // evaluation fills.
  auto calls = ctx.external_calls;
  auto collection = s.evaluate(ctx);

  ASSERT_EQ(s.caller->bodies().size(), 1u);
  // A set preference_context replaces the request text in the prompt; the two are not combined.
  EXPECT_NE(s.caller->bodies()[0].find("user: review my diff"), std::string::npos);
  EXPECT_EQ(s.caller->bodies()[0].find("fallback text"), std::string::npos);
  EXPECT_TRUE(collection.errors.empty());
  ASSERT_EQ(collection.results.size(), 3u);
  const auto& review = collection.results.at("preference.code_review");
  EXPECT_TRUE(review.matched);
  EXPECT_EQ(review.score, 1.0f);
  EXPECT_EQ(review.metadata.at("classifier_label"), "code_review");
  EXPECT_EQ(review.metadata.at("classifier_confidence"), "1.0000");
  EXPECT_FALSE(collection.results.at("preference.code_generation").matched);
  EXPECT_FALSE(collection.results.at("preference.docs").matched);
  // The counter rises once per evaluator, not once per model request: three evaluators, one
  // request, plus 3.
  EXPECT_EQ(classification_count("code_review", "", "pref-user-1"), before + 3);

  const auto usage = recorded(calls);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].model, "judge");
  EXPECT_EQ(usage[0].prompt_tokens, 100u);
  EXPECT_EQ(usage[0].completion_tokens, 10u);
}

TEST(PreferenceSignal, RequestTextWithoutUsageAndScoredRunnerUp) {
  Signals s(/*scored=*/true);
  s.caller->push(completion(
      R"({"route":"code_review","score":0.9,"second_route":"code_generation","second_score":0.4})"));
  const double before = classification_count("code_review", "code_generation", "pref-user-2");
  auto ctx = SignalEvaluationContext("r2", "plain request text").with_user_id("pref-user-2");
  auto calls = ctx.external_calls;
  auto collection = s.evaluate(ctx);
  ASSERT_EQ(s.caller->bodies().size(), 1u);
  EXPECT_NE(s.caller->bodies()[0].find("plain request text"), std::string::npos);
  const auto& review = collection.results.at("preference.code_review");
  // With scoring on, confidence is the margin between the two routes: 0.9 - 0.4 = 0.5, written
  // with four decimals.
  EXPECT_EQ(review.metadata.at("classifier_confidence"), "0.5000");
  EXPECT_NEAR(review.score, 0.5f, 1e-6);
  EXPECT_EQ(classification_count("code_review", "code_generation", "pref-user-2"), before + 3);
  // An answer without a usage block leaves no usage record, not one with zero tokens.
  EXPECT_TRUE(recorded(calls).empty());
}

TEST(PreferenceSignal, FailureReachesEveryEvaluatorWithItsKind) {
  Signals s;
  s.caller->push(
      std::unexpected(models::UpstreamCallError::timeout("request timed out after 5ms")));
  auto collection = s.evaluate(SignalEvaluationContext("r3", "text"));
  // A failure is shared like a success: one request, then one error per evaluator, and no retry
  // after the timeout.
  EXPECT_EQ(s.caller->bodies().size(), 1u);
  EXPECT_TRUE(collection.results.empty());
  ASSERT_EQ(collection.errors.size(), 3u);
  for (const auto& record : collection.errors) {
    EXPECT_EQ(record.error, SignalEvaluationError::timeout(
                                "preference classification failed: request timed out after 5ms"))
        << record.signal_name;
  }
}

TEST(PreferenceSignal, ErrorTextRoundTrip) {
  for (const auto& error :
       {SignalEvaluationError::timeout("t"), SignalEvaluationError::inference("i: x"),
        SignalEvaluationError::invalid_context("c"),
        SignalEvaluationError::duplicate_signal("d")}) {
    // The round trip keeps the kind but adds the prefix to the message, so the decoded error does
    // not equal the original.
    const auto decoded = decode_classification_error(encode_classification_error(error));
    EXPECT_EQ(decoded.kind(), error.kind());
    EXPECT_EQ(decoded.message(), "preference classification failed: " + error.message());
  }
  EXPECT_EQ(decode_classification_error("no separator"),
            SignalEvaluationError::inference("no separator"));
  // The split is at the first separator, so later ones stay in the message; an unknown kind such
  // as "weird" becomes inference.
  EXPECT_EQ(decode_classification_error("weird\x1fmsg\x1fmore"),
            SignalEvaluationError::inference("msg\x1fmore"));
}

TEST(PreferenceSignal, OtherMatchesOnlyASignalNamedOther) {
  auto caller = std::make_shared<ScriptedCaller>();
  auto classifier = std::make_shared<const PreferenceClassifier>(
      classifier_with(caller, {{"other", std::nullopt}, {"docs", std::nullopt}}));
  auto other =
      PreferenceSignalEvaluator::from_config_with_classifier({"other", std::nullopt}, classifier);
  EXPECT_EQ(other->signal_name(), "preference.other");
  EXPECT_EQ(other->signal_type(), "preference");
  EXPECT_TRUE(other->evaluate_outcome({"other", std::nullopt, 0.25f}, "u").matched);
  auto docs =
      PreferenceSignalEvaluator::from_config_with_classifier({"docs", std::nullopt}, classifier);
  // The fallback route does not match the docs signal, yet the metadata still reports its
  // confidence.
  auto result = docs->evaluate_outcome({"other", std::nullopt, 0.25f}, "u");
  EXPECT_FALSE(result.matched);
  EXPECT_EQ(result.metadata.at("classifier_confidence"), "0.2500");
}

}  // namespace
}  // namespace plovrek::signals::preference
