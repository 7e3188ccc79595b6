/*
 * Checks fact-check signals against a model from a fixture folder, whose expected.json supplies
 * the texts, classes and probabilities to compare with. A text goes into a context, through one
 * evaluator or a whole registry, and comes back as a match, a score and metadata, with a counter
 * kept by label and user. The tests cover several signals sharing one classification, blank text,
 * a missing model, and registration that finds its model through the environment. The counter is
 * process-wide, so the tests that read it use different users and compare two readings.
 */
#include "signals/fact_check/fact_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "metrics/collectors.hpp"
#include "signals/feedback_registration.hpp"
#include "tests/support/env_guard.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::signals::fact_check {
namespace {

namespace fs = std::filesystem;

// The root is a compile-time macro, so the path is not affected by the environment variables that
// the registration test changes.
fs::path fixture(const std::string& name) {
  return fs::path(PLOVREK_SOURCE_DIR) / "tests/fixtures/models" / name;
}

nlohmann::json expected_cases(const std::string& name) {
  // A file that cannot be opened leaves nothing to read, and parse throws on that, so a missing
  // fixture stops the test at once.
  std::ifstream in(fixture(name) / "expected.json");
  return nlohmann::json::parse(in)["cases"];
}

double classification_count(std::string_view label, std::string_view user) {
  const std::string_view values[] = {label, "", user};
  const auto& metric = metrics::collectors::CLASSIFICATION_TOTAL();
  // Returns -1 for a metric that could not be set up, to tell it from 0.0, a label set not counted
  // yet.
  if (!metric) return -1;
  return metric->get(values).value_or(0.0);
}

// A classifier over a fixture folder that counts its model loads.
std::shared_ptr<const FactCheckClassifier> counted_classifier(
    const fs::path& dir, std::shared_ptr<std::atomic<int>> loads) {
  // The loader is stored in the state and runs after this function has returned, so it holds its
  // own share of the counter. Classifiers given the same counter add up in it, and an attempt
  // counts even if the load then throws.
  auto loader = [loads](const fs::path& path) {
    ++*loads;
    return SequenceClassifierModel::load(path, kFactCheckSpec);
  };
  return std::make_shared<const FactCheckClassifier>(
      std::make_shared<const FactCheckClassifierModelState>(dir, 0.7f, loader));
}

// Runs one evaluator without a registry, so a failure comes back as the outcome itself and not as
// a record in a collection.
EvaluationOutcome evaluate(const SignalEvaluator& evaluator, const SignalEvaluationContext& ctx) {
  return utils::async::block_on(evaluator.evaluate(ctx));
}

TEST(FactCheckSignal, NamesAndKinds) {
  // No model is needed, as only the names are read. The signal name is the type, a dot and the
  // configured name.
  FactCheckSignalEvaluator evaluator("accuracy", std::make_shared<FactCheckClassifier>(nullptr));
  EXPECT_EQ(evaluator.signal_name(), "fact_check.accuracy");
  EXPECT_EQ(evaluator.signal_type(), "fact_check");
}

// Four evaluators, each with its own classifier and state, see one text through one context. A
// single load shows that the other three states were left alone, yet each evaluator adds its own
// count.
TEST(FactCheckSignal, SignalsShareOneClassificationAndCountEach) {
  const auto cases = expected_cases("fact-check-bert-l1");
  const std::string positive = cases[0]["text"];
  // The labels expected below depend on case 0 being class 1, so a changed fixture stops here with
  // a clear cause.
  ASSERT_EQ(cases[0]["class_index"], 1);
  auto loads = std::make_shared<std::atomic<int>>(0);
  EvaluatorRegistry registry;
  // Of these only the first matches. The bare class label and the name with a trailing space must
  // not, though both still evaluate without error and report the same label and score.
  const char* names[] = {"needs_fact_check", "no_fact_check_needed", "FACT_CHECK_NEEDED",
                         "needs_fact_check "};
  for (const char* name : names) {
    registry.add_evaluator(std::make_shared<FactCheckSignalEvaluator>(
        name, counted_classifier(fixture("fact-check-bert-l1"), loads)));
  }
  const double before = classification_count("FACT_CHECK_NEEDED", "fc-user");
  auto collection = utils::async::block_on(
      registry.evaluate_all(SignalEvaluationContext("r1", positive).with_user_id("fc-user")));
  EXPECT_TRUE(collection.errors.empty());
  ASSERT_EQ(collection.results.size(), 4u);
  EXPECT_EQ(loads->load(), 1);  // one classification, so only one state ever loaded
  const float p = cases[0]["probabilities"][1].get<float>();
  const auto& first = collection.results.begin()->second;
  const std::string confidence = first.metadata.at("classifier_confidence");
  EXPECT_EQ(confidence, fmt::format("{:.4f}", first.score));
  // The text has four decimals, so 0.93218 would read "0.9322" and rounding alone can shift it by
  // 0.00005. The tolerance covers that and small differences in inference.
  EXPECT_NEAR(std::stod(confidence), p, 2e-4);
  for (const auto& [key, result] : collection.results) {
    EXPECT_EQ(result.matched, key == "fact_check.needs_fact_check") << key;
    EXPECT_EQ(result.metadata.at("classifier_label"), "FACT_CHECK_NEEDED");
    EXPECT_EQ(result.metadata.at("classifier_confidence"), confidence);
    EXPECT_EQ(result.score, first.score);
  }
  EXPECT_EQ(classification_count("FACT_CHECK_NEEDED", "fc-user") - before, 4.0);

  // The class-0 text matches the other name.
  auto negative = utils::async::block_on(
      registry.evaluate_all(SignalEvaluationContext("r2", cases[1]["text"].get<std::string>())));
  // The same registry gives the opposite answer for a new context, so nothing of the first
  // classification is carried over.
  EXPECT_TRUE(negative.results.at("fact_check.no_fact_check_needed").matched);
  EXPECT_FALSE(negative.results.at("fact_check.needs_fact_check").matched);
}

TEST(FactCheckSignal, BlankTextAndMissingModel) {
  FactCheckSignalEvaluator evaluator("no_fact_check_needed",
                                     std::make_shared<FactCheckClassifier>(nullptr));
  // Spaces alone are answered without a model: the null state does no harm, and the fixed label at
  // full score makes this signal match.
  auto blank = evaluate(evaluator, SignalEvaluationContext("r1", "   "));
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->matched);
  EXPECT_EQ(blank->score, 1.0f);
  EXPECT_EQ(blank->metadata.at("classifier_label"), "NO_FACT_CHECK_NEEDED");
  EXPECT_EQ(blank->metadata.at("classifier_confidence"), "1.0000");

  // Read before and after the call, because a failed classification must not be counted under the
  // label that blank text gets.
  const double before = classification_count("NO_FACT_CHECK_NEEDED", "fc-missing");
  auto failed =
      evaluate(evaluator, SignalEvaluationContext("r2", "is it true?").with_user_id("fc-missing"));
  ASSERT_FALSE(failed.has_value());
  // The kind appears twice because the classifier's error, already printed with its own kind, is
  // placed inside the evaluator's error. The registration test compares message(), which lacks the
  // outer one.
  EXPECT_EQ(failed.error().to_string(),
            "inference: fact check classification failed: inference: fact check classifier not "
            "initialized (model assets unavailable)");
  EXPECT_EQ(classification_count("NO_FACT_CHECK_NEEDED", "fc-missing"), before);
}

TEST(FactCheckRegistration, ResolvesTheDefaultModelFromTheCache) {
  plovrek::testing::EnvGuard env;
  // The process id keeps parallel runs apart. Clearing the folder first matters when an earlier
  // process with the same id left files behind, as fs::copy fails on files that exist.
  const fs::path base =
      fs::temp_directory_path() / ("plovrek-fc-registration-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  fs::copy(fixture("fact-check-bert-l1"), base / "models--plovrek--fact-check-classifier");
  env.set("PLOVREK_ONNX_MODELS_DIR", base.string());
  env.set("HF_ENDPOINT", "http://127.0.0.1:9");  // nothing is fetched: the files are there

  EvaluatorRegistry registry;
  // A name that stands for neither class registers like the other; it evaluates without error and
  // does not match.
  register_fact_check_evaluators(registry, {{"needs_fact_check", {}}, {"other", {}}});
  ASSERT_EQ(registry.evaluators().size(), 2u);
  const auto cases = expected_cases("fact-check-bert-l1");
  auto collection = utils::async::block_on(
      registry.evaluate_all(SignalEvaluationContext("r1", cases[0]["text"].get<std::string>())));
  EXPECT_TRUE(collection.errors.empty());
  EXPECT_TRUE(collection.results.at("fact_check.needs_fact_check").matched);
  EXPECT_FALSE(collection.results.at("fact_check.other").matched);
  fs::remove_all(base);

  // Without a model every evaluation fails, and registration still succeeds.
  EvaluatorRegistry empty;
  // The base folder has just been removed, so this path cannot exist.
  env.set("PLOVREK_ONNX_MODELS_DIR", (base / "missing").string());
  register_fact_check_evaluators(empty, {{"needs_fact_check", {}}});
  ASSERT_EQ(empty.evaluators().size(), 1u);
  auto failed = utils::async::block_on(empty.evaluate_all(SignalEvaluationContext("r2", "x?")));
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(failed.errors[0].error.message(),
            "fact check classification failed: inference: fact check classifier not initialized "
            "(model assets unavailable)");
  // Clears whatever may have been created under base since the first removal; a path that is
  // already gone is no error.
  fs::remove_all(base);
}

}  // namespace
}  // namespace plovrek::signals::fact_check
