/*
 * Checks the user feedback evaluator with a fixture model: which message it classifies, which
 * metadata it returns, and how a classifier without a model fails. Each test builds an evaluator
 * for one label, runs its asynchronous evaluate to the end with block_on and inspects the result.
 * The classification counter is read before and after, to show that evaluating leaves it alone.
 */
#include "signals/user_feedback/user_feedback.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "metrics/collectors.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::signals::user_feedback {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) {
  return fs::path(PLOVREK_SOURCE_DIR) / "tests/fixtures/models" / name;
}

std::shared_ptr<const UserFeedbackClassifier> classifier(const std::string& name) {
  return std::make_shared<const UserFeedbackClassifier>(
      std::make_shared<const UserFeedbackClassifierModelState>(fixture(name), 0.7f));
}

// Returns -1 when the collector is unavailable and 0 when it has no value for these labels. The
// order of the array has to match the metric's label order.
double classification_count(std::string_view label, std::string_view user) {
  const std::string_view values[] = {label, "", user};
  const auto& metric = metrics::collectors::CLASSIFICATION_TOTAL();
  if (!metric) return -1;
  return metric->get(values).value_or(0.0);
}

TEST(UserFeedbackSignal, ClassifiesTheFollowUpMessageWhenThereIsOne) {
  std::ifstream in(fixture("feedback-bert") / "expected.json");
  const auto cases = nlohmann::json::parse(in)["cases"];
  const std::string detected = cases[0]["text"];  // index 3: "want_different" at p >= 0.8
  const std::string satisfied = cases[1]["text"];
  // Guards the table below, which relies on this fixture text being classified as
  // "want_different".
  ASSERT_EQ(cases[0]["class_index"], 3);
  UserFeedbackSignalEvaluator evaluator("want_different", classifier("feedback-bert"));
  EXPECT_EQ(evaluator.signal_name(), "user_feedback.want_different");
  EXPECT_EQ(evaluator.signal_type(), "user_feedback");

  struct Case {
    std::string text;
    std::optional<std::string> follow_up;
    const char* label;
  };
  // Rows one and three hold different classes in text and follow-up, so the label shows which of
  // the two was read.
  const Case table[] = {
      {satisfied, detected, "want_different"},
      {detected, std::nullopt, "want_different"},
      {detected, satisfied, "satisfied"},
      {detected, " \t", "satisfied"},  // a blank follow-up is still the input
  };
  const double before = classification_count("want_different", "anonymous");
  for (const Case& c : table) {
    SignalEvaluationContext ctx("r", c.text);
    ctx.follow_up_message = c.follow_up;
    auto result = utils::async::block_on(evaluator.evaluate(ctx));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(result->metadata.at("classifier_label"), c.label) << c.text;
    // The evaluator was built for "want_different", so another label is still a successful result,
    // just not a match.
    EXPECT_EQ(result->matched, std::string_view(c.label) == "want_different");
    if (c.follow_up && c.follow_up->front() == ' ') {
      EXPECT_EQ(result->metadata.at("classifier_confidence"), "1.0000");
    }
  }
  EXPECT_EQ(classification_count("want_different", "anonymous"), before);  // no metrics
}

TEST(UserFeedbackSignal, MissingModelFailsWithTheMemoText) {
  // The null model state is accepted at construction; the failure appears only on evaluate.
  UserFeedbackSignalEvaluator evaluator("wrong_answer",
                                        std::make_shared<UserFeedbackClassifier>(nullptr));
  auto failed = utils::async::block_on(evaluator.evaluate(SignalEvaluationContext("r", "no!")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "user feedback classification failed: inference: user feedback classifier not "
            "initialized (model assets unavailable)");
}

}  // namespace
}  // namespace plovrek::signals::user_feedback
