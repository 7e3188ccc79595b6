/*
 * Follows the domain signal from label text to registered evaluators. Normalised labels give the
 * signal names, from_config turns a definition into an evaluator or an error, and evaluate_outcome
 * judges a classification that is handed to it, so those tests need no model on disk. The
 * registration tests write a small classifier directory with a category mapping, register signals
 * against it and run them through the registry. They compare the results with the class the
 * fixture says will win, and read the classification counter before and after.
 */
#include "signals/domain/domain.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "metrics/collectors.hpp"
#include "signals/domain_registration.hpp"
#include "tests/signals/classifier_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::signals::domain {
namespace {

namespace fs = std::filesystem;
using config::schema::DomainSignal;

// The model path does not exist and the mapping is empty, which is enough to build evaluators and
// to judge ready-made outcomes. The third argument comes back in the metadata as
// mmlu_mapping_version.
std::shared_ptr<const ClassifierModelState> idle_state() {
  return std::make_shared<const ClassifierModelState>("/nonexistent", CategoryMapping{},
                                                      "/maps/category_mapping.json");
}

TEST(DomainNames, NormalisationAndGeneration) {
  // Letters are lower-cased beyond ASCII too, and each run of other characters becomes one
  // underscore, with none left at the ends. A label of punctuation alone becomes empty, while the
  // superscript two is kept, so "x²+1" gives "x²_1".
  const std::pair<const char*, const char*> labels[] = {
      {"High School Mathematics", "high_school_mathematics"},
      {"  computer-science \t", "computer_science"},
      {"\u3000Économie  Générale\u00a0", "économie_générale"},
      {"ÄRZTE/Σοφία", "ärzte_σοφία"},
      {"--!!--", ""},
      {"x²+1", "x²_1"},
  };
  for (const auto& [in, out] : labels) EXPECT_EQ(normalize_category_label(in), out) << in;

  // The name is built from the first three words of the example without their punctuation. With no
  // usable word, or no example at all, it falls back to "domain", so a generated name is not
  // empty.
  const std::pair<std::vector<std::string>, const char*> names[] = {
      {{"Solve this integral, please!"}, "solve_this_integral"},
      {{"What is the derivative of x^2?"}, "what_is_the"},
      {{"  ¿Qué?  "}, "qué"},
      {{"???"}, "domain"},
      {{}, "domain"},
  };
  for (const auto& [examples, out] : names) {
    EXPECT_EQ(generate_domain_name_from_examples(examples), out);
  }
}

TEST(DomainSignalEvaluator, FromConfigTable) {
  auto state = idle_state();
  struct Case {
    DomainSignal definition;
    // False passes a null state, which is how a missing category model reaches from_config.
    bool with_state;
    const char* error;  // null: builds
    const char* key;
    std::vector<std::string> examples;
  };
  // Given examples are used as they stand. Without them the phrases are the trimmed description,
  // then the name, then the categories: "  numbers  ", "math" and "algebra" give those three in
  // that order. A blank name is left out of the phrases, and the key then comes from the first
  // example or the category. A blank description counts as absent, but a blank example is an
  // error.
  const Case cases[] = {
      {{"math", {"integrals"}, {}, {}, {}}, true, nullptr, "domain.math", {"integrals"}},
      {{"", {"What is the derivative of x^2?"}, {}, {}, {}},
       true,
       nullptr,
       "domain.what_is_the",
       {"What is the derivative of x^2?"}},
      {{"math", {}, std::string("  numbers  "), {"algebra"}, {}},
       true,
       nullptr,
       "domain.math",
       {"numbers", "math", "algebra"}},
      {{"math", {}, {}, {"high school mathematics"}, {}},
       true,
       nullptr,
       "domain.math",
       {"math", "high school mathematics"}},
      {{" ", {}, {}, {"College Physics"}, {}},
       true,
       nullptr,
       "domain.college_physics",
       {"College Physics"}},
      {{"", {}, std::string(" "), {}, {}},
       true,
       "invalid context: domain signal must define examples, description, or mmlu_categories",
       "",
       {}},
      {{"math", {"   "}, {}, {}, {}},
       true,
       "invalid context: domain signal cannot have empty example phrases",
       "",
       {}},
      {{"math", {"x"}, {}, {}, {}},
       false,
       "invalid context: domain classifier is not configured (set classifier.category_model)",
       "",
       {}},
  };
  for (const Case& c : cases) {
    auto evaluator = DomainSignalEvaluator::from_config(
        c.definition, c.with_state ? state : nullptr, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(evaluator.has_value()) << c.error;
      EXPECT_EQ(evaluator.error().to_string(), c.error);
      // A failed result holds no evaluator, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(evaluator.has_value()) << evaluator.error().to_string();
    EXPECT_EQ((*evaluator)->signal_name(), c.key);
    EXPECT_EQ((*evaluator)->signal_type(), "domain");
    EXPECT_EQ((*evaluator)->examples(), c.examples);
  }
}

// Reads the counter for one label and user, with the middle label empty. A combination not yet
// recorded reads as 0, and a metric that is unavailable as -1. Counts from earlier evaluations
// remain, so callers compare the values before and after.
double classification_count(std::string_view label, std::string_view user) {
  const std::string_view values[] = {label, "", user};
  const auto& metric = metrics::collectors::CLASSIFICATION_TOTAL();
  if (!metric) return -1;
  return metric->get(values).value_or(0.0);
}

TEST(DomainSignalEvaluator, ThresholdsMatchingAndMetadata) {
  auto state = idle_state();
  // The first evaluator has no threshold of its own and takes the classifier's 0.6; the second
  // sets 0.3, which wins over 0.6.
  auto math = *DomainSignalEvaluator::from_config(
      {"math", {"x"}, {}, {"High School Mathematics", "algebra"}, {}}, state, 0.6f);
  auto own = *DomainSignalEvaluator::from_config({"high_school_mathematics", {"x"}, {}, {}, 0.3f},
                                                 state, 0.6f);
  // The confidence equals the threshold exactly, so this pins that the comparison is inclusive.
  const ClassifierOutcome at_threshold{"High School Mathematics", 5, 0.6f};
  auto result = math->evaluate_outcome(at_threshold, "abc", "user-meta");
  EXPECT_TRUE(result.matched);
  EXPECT_FLOAT_EQ(result.score, 0.6f);
  // The whole map is compared, so an added or missing key fails. The label normalises to
  // "high_school_mathematics", which is not "math"; the match comes from the category list alone.
  const std::map<std::string, std::string> expected{
      {"domain", "math"},
      {"threshold", "0.6000"},
      {"mmlu_categories", "High School Mathematics,algebra"},
      {"domain_name_matches", "false"},
      {"mmlu_category_matches", "true"},
      {"mmlu_label", "High School Mathematics"},
      {"mmlu_confidence", "0.6000"},
      {"mmlu_mapping_version", "/maps/category_mapping.json"},
      {"mmlu_class_index", "5"},
  };
  EXPECT_EQ(result.metadata, expected);
  EXPECT_EQ(result.name, "domain.math");

  // 0.35 lies between the two thresholds, so the same outcome misses under 0.6 and matches under
  // 0.3.
  const ClassifierOutcome low{"High School Mathematics", 5, 0.35f};
  EXPECT_FALSE(math->evaluate_outcome(low, "abc", "user-meta").matched);
  auto own_result = own->evaluate_outcome(low, "abc", "user-meta");
  EXPECT_TRUE(own_result.matched);
  EXPECT_EQ(own_result.metadata.at("threshold"), "0.3000");
  EXPECT_EQ(own_result.metadata.at("domain_name_matches"), "true");
  // Without configured categories the key is left out and not written as an empty string.
  EXPECT_FALSE(own_result.metadata.contains("mmlu_categories"));

  // High confidence does not help when the label is neither the name nor a listed category. The
  // score still reports the classifier's 0.99.
  const ClassifierOutcome other{"law", 1, 0.99f};
  auto miss = math->evaluate_outcome(other, "abc", "user-meta");
  EXPECT_FALSE(miss.matched);
  EXPECT_FLOAT_EQ(miss.score, 0.99f);

  // No classifier threshold: the default (0.5, or the own value clamped) stands.
  auto plain = *DomainSignalEvaluator::from_config({"law", {"x"}, {}, {}, {}}, state, std::nullopt);
  EXPECT_FLOAT_EQ(plain->effective_threshold(), 0.5f);
  // With a classifier threshold present the signal's own value is taken as written, so 1.5 stays
  // 1.5.
  auto high = *DomainSignalEvaluator::from_config({"law", {"x"}, {}, {}, 1.5f}, state, 0.6f);
  EXPECT_FLOAT_EQ(high->effective_threshold(), 1.5f);
}

// Writes a mapping whose names follow the fixture's classes.
void write_mapping(const fs::path& path, std::size_t n, bool names = true) {
  nlohmann::json mapping{{"category_to_idx", nlohmann::json::object()},
                         {"idx_to_category", nlohmann::json::object()}};
  // The table limits n to 5, since the loop indexes it directly.
  const char* labels[] = {"math", "law", "computer science", "biology", "art"};
  for (std::size_t i = 0; i < n; ++i) {
    mapping["category_to_idx"][labels[i]] = i;
    // Without names only category_to_idx is filled. The file still loads, but a winning index can
    // no longer be turned into a label.
    if (names) mapping["idx_to_category"][std::to_string(i)] = labels[i];
  }
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // caller reads it.
  std::ofstream(path) << mapping.dump();
}

TEST(DomainRegistration, ThreeSignalsShareOneClassification) {
  plovrek::testing::EnvGuard env;
  testing::ClassifierDir dir("domain-three", 4);
  write_mapping(dir.path() / "category_mapping.json", 4);
  EvaluatorRegistry registry;
  // A threshold of 0 lets the winning class match whatever its probability. The configured mapping
  // path does not exist; the version checked below shows that the file in the model directory is
  // used instead.
  config::schema::CategoryModelConfig model{dir.path().string(), 0.0f, "/missing/mapping.json"};
  std::vector<DomainSignal> signals = {{"math", {"x"}, {}, {}, {}},
                                       {"law", {"x"}, {}, {}, {}},
                                       {"computer science", {"x"}, {}, {}, {}}};
  auto count = register_domain_evaluators(registry, signals, model);
  ASSERT_TRUE(count.has_value()) << count.error().to_string();
  EXPECT_EQ(*count, 3u);
  const char* labels[] = {"math", "law", "computer science", "biology"};
  // The fixture determines the winning class, so the expected label is looked up by its index.
  const std::string label = labels[dir.best_index()];
  const double before = classification_count(label, "user-three");

  auto collection = utils::async::block_on(registry.evaluate_all(
      SignalEvaluationContext("r1", "hello world").with_user_id("user-three")));
  EXPECT_TRUE(collection.errors.empty());
  ASSERT_EQ(collection.results.size(), 3u);
  int matched = 0;
  for (const auto& [key, result] : collection.results) {
    EXPECT_EQ(result.metadata.at("mmlu_label"), label);
    EXPECT_EQ(result.metadata.at("mmlu_mapping_version"),
              (dir.path() / "category_mapping.json").string());
    matched += result.matched ? 1 : 0;
  }
  // The three signals cover indices 0 to 2, so exactly one matches unless the winner is index 3,
  // "biology", which has no signal.
  EXPECT_EQ(matched, dir.best_index() < 3 ? 1 : 0);
  // The counter rises once for each signal, so one request with three signals adds 3, matched or
  // not.
  EXPECT_EQ(classification_count(label, "user-three") - before, 3.0);
}

TEST(DomainRegistration, FailedClassificationFailsEverySignalAndTouchesNoMetric) {
  plovrek::testing::EnvGuard env;
  testing::ClassifierDir dir("domain-fail", 4);
  write_mapping(dir.path() / "category_mapping.json", 4, false);
  EvaluatorRegistry registry;
  config::schema::CategoryModelConfig model{dir.path().string(), 0.6f,
                                            (dir.path() / "category_mapping.json").string()};
  std::vector<DomainSignal> signals = {{"math", {"x"}, {}, {}, {}}, {"law", {"x"}, {}, {}, {}}};
  // Registration succeeds although the index names are missing: the gap only shows when a winning
  // index is looked up during evaluation.
  ASSERT_TRUE(register_domain_evaluators(registry, signals, model).has_value());
  const char* labels[] = {"math", "law", "computer science", "biology"};
  const double before = classification_count(labels[dir.best_index()], "user-fail");
  auto collection = utils::async::block_on(
      registry.evaluate_all(SignalEvaluationContext("r1", "hello").with_user_id("user-fail")));
  EXPECT_TRUE(collection.results.empty());
  ASSERT_EQ(collection.errors.size(), 2u);
  for (const auto& record : collection.errors) {
    // Both signals report the same failure. The total is still 4 although idx_to_category is
    // empty, and the doubled prefix is part of the expected text.
    EXPECT_EQ(record.error.to_string(),
              fmt::format("inference: inference: category mapping missing index {} (total "
                          "categories: 4)",
                          dir.best_index()));
  }
  EXPECT_EQ(classification_count(labels[dir.best_index()], "user-fail"), before);
}

TEST(DomainRegistration, StartUpErrors) {
  plovrek::testing::EnvGuard env;
  EvaluatorRegistry registry;
  std::vector<DomainSignal> signals = {{"math", {"x"}, {}, {}, {}}};
  {
    plovrek::testing::LogCapture cap;
    // A missing category model is not an error: nothing is registered, the count is 0 and a log
    // message tells the operator.
    auto none = register_domain_evaluators(registry, signals, std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
    EXPECT_TRUE(cap.contains(
        "Domain signals configured without classifier.category_model; skipping domain evaluators"));
  }
  testing::ClassifierDir dir("domain-errors", 4);
  write_mapping(dir.path() / "category_mapping.json", 4);
  // The mapping is still valid here, so the missing tokenizer is the first problem found.
  fs::remove(dir.path() / "tokenizer.json");
  auto missing = register_domain_evaluators(
      registry, signals, config::schema::CategoryModelConfig{dir.path().string(), 0.6f, ""});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error().message(),
      fmt::format("classifier model directory '{}' missing tokenizer.json", dir.path().string()));

  // Overwrites the mapping with broken JSON while tokenizer.json is still missing. The mapping
  // error is the one reported, so the mapping is parsed before the tokenizer is looked for. Only
  // the start of the message is compared, because the rest is the JSON parser's own wording.
  std::ofstream(dir.path() / "category_mapping.json") << "{";
  auto bad = register_domain_evaluators(
      registry, signals, config::schema::CategoryModelConfig{dir.path().string(), 0.6f, ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with(
      "failed to load category mapping: failed to parse mapping JSON: "));

  // None of the three calls may leave an evaluator behind, the skipped one included.
  EXPECT_TRUE(registry.evaluators().empty());
}

}  // namespace
}  // namespace plovrek::signals::domain
