// The benchmark context and the accuracy and latency run over a keyword-only configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchmark/latency.hpp"
#include "benchmark/runner/accuracy_run.hpp"
#include "benchmark/runner/case_request.hpp"
#include "benchmark/runner/context.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::benchmark::runner {
namespace {

namespace fs = std::filesystem;

// Several tests edit this text with find and replace, so the strings "primary_model: m-math", "
// keyword:" and the two-line defaults block must stay as they are written. m-general carries no
// pricing and is the default, which gives the tests an unpriced model and a fallback. The two
// rules have different priorities, so a text that holds both keywords has one expected winner,
// code-route with 20 over math-route with 10.
constexpr const char* kKeywordConfig = R"(version: "v0.1"
defaults:
  default_model: m-general
models:
  - name: m-general
    endpoints: [{url: "http://127.0.0.1:9/v1/chat/completions"}]
  - name: m-math
    endpoints: [{url: "http://127.0.0.1:9/v1/chat/completions"}]
    pricing: {prompt_per_1m: 1.0, completion_per_1m: 2.0}
  - name: m-code
    endpoints: [{url: "http://127.0.0.1:9/v1/chat/completions"}]
    pricing: {prompt_per_1m: 3.0, completion_per_1m: 4.0, currency: EUR}
signals:
  keyword:
    - name: math
      keywords: ["integral"]
    - name: code
      keywords: ["python"]
rules:
  - name: math-route
    priority: 10
    conditions: [{signal: keyword.math, value: true}]
    action: {strategy: default, primary_model: m-math}
  - name: code-route
    priority: 20
    conditions: [{signal: keyword.code, value: true}]
    action: {strategy: default, primary_model: m-code}
)";

// Owns one temporary directory, which its destructor removes together with the files inside. A
// path returned by write() is therefore good only while the Folder lives.
class Folder {
 public:
  Folder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // literal. It also creates the directory, which gives each Folder a name of its own.
    std::string pattern = (fs::temp_directory_path() / "plovrek-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the path reaches a reader.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

// Builds a context from a file that exists just for the length of this call. The folder is deleted
// on return, so a test that needs the file later has to hold a Folder itself, as
// ValidationErrorsKeepTheirLocation does.
BenchmarkContext keyword_context(const std::string& text = kKeywordConfig) {
  Folder folder;
  auto context = BenchmarkContext::from_config(folder.write("keyword.yaml", text));
  // error() may be asked for only when the result holds an error, hence the condition inside the
  // failure message.
  EXPECT_TRUE(context) << (context ? "" : context.error().to_string());
  return std::move(*context);
}

// Leaves the token counts untouched, so a test that needs them sets them on the returned case.
// Without a decision the case is judged by its model alone.
LabeledTestCase make_case(std::string id, std::vector<TestMessage> messages, std::string expected,
                          std::optional<std::string> decision = std::nullopt) {
  LabeledTestCase c;
  c.id = std::move(id);
  c.input.messages = std::move(messages);
  c.expected_model = std::move(expected);
  c.expected_decision = std::move(decision);
  return c;
}

// Blocks until the coroutine has finished, so the log events of the run are complete when the
// caller reads them.
AccuracyRun run(const BenchmarkContext& context, const LabeledTestSet& set) {
  auto result = utils::async::block_on(run_accuracy_and_latency(context, set));
  EXPECT_TRUE(result);
  return std::move(*result);
}

TEST(BenchmarkContext, TablesFollowConfigurationOrder) {
  testing::EnvGuard env;
  auto context = keyword_context();
  EXPECT_THAT(context.model_names,
              ::testing::ElementsAre("m-general", "m-math", "m-code"));
  // m-general has no pricing entry, so it drops out here while the order of the other two is kept.
  EXPECT_THAT(context.priced_models, ::testing::ElementsAre("m-math", "m-code"));
  ASSERT_EQ(context.pricing.count("m-math"), 1u);
  EXPECT_EQ(context.pricing.at("m-math").prompt_per_1m, 1.0);
  ASSERT_TRUE(context.baseline_pricing);
  // The sums are 3 + 4 = 7 for m-code and 1 + 2 = 3 for m-math. m-code wins although its prices
  // are in another currency.
  EXPECT_EQ(context.baseline_pricing->prompt_per_1m, 3.0);  // highest prompt + completion
  EXPECT_EQ(candidate_models_text(context), "m-general,m-math,m-code");
  EXPECT_EQ(context.registry.evaluators().size(), 2u);
}

TEST(BenchmarkContext, ValidationErrorsKeepTheirLocation) {
  testing::EnvGuard env;
  Folder folder;
  std::string text = kKeywordConfig;
  // The 21 is the length of "primary_model: m-math", 15 characters up to the name and 6 for it.
  // The first match lies in math-route, which then points to a model that the file does not
  // define.
  text.replace(text.find("primary_model: m-math"), 21, "primary_model: nowhere");
  auto context = BenchmarkContext::from_config(folder.write("bad.yaml", text));
  ASSERT_FALSE(context);
  // The error is a chain, and the last link is the one expected to know the position and the file.
  // The asserts come first because back() on an empty chain and a null error pointer must not be
  // used.
  const auto links = context.error().links();
  ASSERT_FALSE(links.empty());
  ASSERT_NE(links.back().error, nullptr);
  EXPECT_TRUE(links.back().error->location().has_value());
  EXPECT_THAT(links.back().error->file_path(),
              ::testing::Optional(::testing::EndsWith("bad.yaml")));
}

TEST(BenchmarkContext, SkippedSignalKindsWarnOnceEachInOrder) {
  testing::EnvGuard env;
  env.set("PLOVREK_SKIP_MODEL_DOWNLOAD", "true");
  std::string text = kKeywordConfig;
  // A replace of length 0 inserts the three kinds in front of the keyword block, inside signals
  // and at the same indentation.
  text.replace(text.find("  keyword:"), 0,
               "  fact_check: [{name: f}]\n  user_feedback: [{name: u}]\n"
               "  preference: [{name: p, description: d}]\n");
  // The capture has to start before the context is built, because the warnings are logged during
  // construction.
  testing::LogCapture log;
  auto context = keyword_context(text);
  std::vector<std::string> warnings;
  for (const auto& e : log.events()) {
    if (e.level == utils::log::Level::Warn && e.target == "plovrek::benchmark::runner") {
      warnings.push_back(e.message);
    }
  }
  // ElementsAre fixes number and order, so a repeated warning fails too. The embedding/domain line
  // is expected first, even though this configuration has no such signals.
  EXPECT_THAT(warnings,
              ::testing::ElementsAre(
                  "Skipping embedding/domain evaluator registration due to "
                  "PLOVREK_SKIP_MODEL_DOWNLOAD",
                  "Skipping fact_check evaluators during benchmark (external model required)",
                  "Skipping user_feedback evaluators during benchmark (external model required)",
                  "Skipping preference evaluators during benchmark (external model required)"));
}

TEST(BenchmarkContext, SkipFlagValues) {
  struct Case {
    std::optional<std::string> value;
    bool skips;
  };
  // Letter case does not matter for "TRUE" and "Yes", but "on" does not count as a yes. An empty
  // value behaves like an unset variable.
  const std::vector<Case> cases = {{"TRUE", true},       {"Yes", true}, {"1", true},
                                   {"on", false},        {"0", false},  {"", false},
                                   {std::nullopt, false}};
  for (const auto& c : cases) {
    testing::EnvGuard env;
    if (c.value) env.set("PLOVREK_SKIP_MODEL_DOWNLOAD", *c.value);
    testing::LogCapture log;
    // The context itself is not needed; building it is what writes the log.
    keyword_context();
    EXPECT_EQ(log.contains("due to PLOVREK_SKIP_MODEL_DOWNLOAD"), c.skips)
        << c.value.value_or("<unset>");
  }
}

TEST(CaseRequest, TextAndFollowUp) {
  EXPECT_EQ(extract_text_content({}), "");
  // The role plays no part in the joined text: system and user contents both appear, with a blank
  // line between them.
  EXPECT_EQ(extract_text_content({{"system", "a"}, {"user", "b"}}), "a\n\nb");
  EXPECT_EQ(follow_up_message({}), std::nullopt);
  // Roles match in any letter case. The second user message holds just blanks, among them the wide
  // space U+3000, so it is passed over, and " first " comes back with its own spaces intact.
  EXPECT_EQ(follow_up_message({{"User", " first "}, {"USER", " \t\u3000"}, {"assistant", "x"}}),
            " first ");
  // "users" must not pass for "user", so the role is compared as a whole.
  EXPECT_EQ(follow_up_message({{"users", "x"}, {"system", "y"}}), std::nullopt);
}

TEST(AccuracyRun, JudgesEveryCase) {
  testing::EnvGuard env;
  auto context = keyword_context();
  struct Case {
    LabeledTestCase test_case;
    bool correct;
    const char* matched_rule;
    const char* selected_model;
  };
  // A case is correct when the model equals the expected one exactly and, if a decision is given,
  // the matched rule does as well. In "rule-mismatch" both keywords match and code-route wins by
  // priority, so the model is right but the decision is wrong. "default-vs-rule" gets the right
  // model from the default while no rule matched. In "null-text" the decision is the word "null",
  // which is compared like a rule name and does not mean absent.
  const std::vector<Case> cases = {
      {make_case("007", {{"user", "an integral"}}, "m-math", "math-route"), true, "math-route",
       "m-math"},
      {make_case("joined", {{"user", "inte"}, {"user", "gral"}}, "m-general"), true, "<none>",
       "m-general"},
      {make_case("default-vs-rule", {{"user", "hello"}}, "m-general", "math-route"), false,
       "<none>", "m-general"},
      {make_case("rule-mismatch", {{"user", "python integral"}}, "m-code", "math-route"), false,
       "code-route", "m-code"},
      {make_case("case-sensitive", {{"user", "python"}}, "M-CODE"), false, "code-route", "m-code"},
      {make_case("empty-expected", {{"user", "hi"}}, ""), false, "<none>", "m-general"},
      {make_case("null-text", {{"user", "integral"}}, "m-math", "null"), false, "math-route",
       "m-math"},
  };
  LabeledTestSet set;
  for (const auto& c : cases) set.test_cases.push_back(c.test_case);
  testing::LogCapture log;
  auto result = run(context, set);
  ASSERT_EQ(result.cases.size(), cases.size());
  std::uint64_t correct = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.test_case.id);
    correct += c.correct ? 1 : 0;
    EXPECT_EQ(result.cases[i].case_id, c.test_case.id);
    // Declared inside the loop, so a case without a log event leaves both empty and fails below,
    // and cannot pass on the values of the case before it.
    std::optional<std::string> rule, model;
    for (const auto& e : log.events()) {
      // Fields are read by position: case id, matched rule, selected model. The message is tested
      // first because other events may have fewer fields. Ids must differ between cases, since the
      // last event with the id wins.
      if (e.message != "Benchmark decision" || e.fields[0].second != c.test_case.id) continue;
      rule = e.fields[1].second;
      model = e.fields[2].second;
    }
    EXPECT_EQ(rule, c.matched_rule);
    EXPECT_EQ(model, c.selected_model);
  }
  EXPECT_EQ(result.accuracy.total, cases.size());
  // Two of the seven cases count, "007" and "joined". The verdicts are compared as a sum and not
  // case by case.
  EXPECT_EQ(result.accuracy.correct, correct);
  // "joined" matched nothing: the two contents are joined by a blank line, not glued together.
}

TEST(AccuracyRun, NoDefaultModelGivesNoDecision) {
  testing::EnvGuard env;
  std::string text = kKeywordConfig;
  // The 37 covers both lines with their line breaks: 10 characters for "defaults:" and 27 for the
  // indented model line.
  text.replace(text.find("defaults:\n  default_model: m-general\n"), 37, "");
  auto context = keyword_context(text);
  LabeledTestSet set;
  auto c = make_case("x", {{"user", "hello"}}, "");
  c.prompt_tokens = 3;
  set.test_cases.push_back(c);
  testing::LogCapture log;
  auto result = run(context, set);
  // The expected model and the selected model are both empty here, yet the case is not correct:
  // two empty names are no match when there was no decision.
  EXPECT_EQ(result.accuracy.correct, 0u);
  EXPECT_EQ(result.cases[0].selected_model, "");
  EXPECT_EQ(result.cases[0].prompt_tokens, 3u);
  EXPECT_EQ(result.cases[0].completion_tokens, std::nullopt);
  // Without this flag the test would pass if the event were missing, because the check inside the
  // loop would not run.
  bool seen = false;
  for (const auto& e : log.events()) {
    if (e.message == "Benchmark decision") {
      seen = true;
      EXPECT_EQ(e.fields,
                (utils::log::Fields{
                    {"case_id", "x"}, {"matched_rule", "<none>"}, {"selected_model", "<none>"}}));
    }
  }
  EXPECT_TRUE(seen);
}

TEST(AccuracyRun, ProgressEvents) {
  testing::EnvGuard env;
  auto context = keyword_context();
  LabeledTestSet set;
  // The ids may repeat here, as the events are counted and not looked up by case.
  for (int i = 0; i < 25; ++i) set.test_cases.push_back(make_case("c", {{"user", "x"}}, "m"));
  testing::LogCapture log;
  run(context, set);
  std::vector<std::string> progress;
  int evaluating = 0, completed = 0, starting = 0, finished = 0;
  for (const auto& e : log.events()) {
    if (e.target != "plovrek::benchmark::runner") continue;
    if (e.message == "Benchmark routing progress") progress.push_back(e.fields[0].second);
    evaluating += e.message == "Benchmark evaluating case";
    completed += e.message == "Benchmark completed case";
    if (e.message == "Benchmark routing evaluation starting") {
      ++starting;
      EXPECT_EQ(e.fields, (utils::log::Fields{{"total_cases", "25"}}));
    }
    finished += e.message == "Benchmark routing evaluation completed";
  }
  // For 25 cases progress is reported at the first, at the even numbers from 2 to 24 and at the
  // last, which makes 1 + 12 + 1 = 14 events.
  std::vector<std::string> expected = {"1"};
  for (int k = 2; k <= 24; k += 2) expected.push_back(std::to_string(k));
  expected.push_back("25");
  EXPECT_EQ(progress, expected);
  EXPECT_EQ(evaluating, 25);
  EXPECT_EQ(completed, 25);
  EXPECT_EQ(starting, 1);
  EXPECT_EQ(finished, 1);
}

TEST(AccuracyRun, EmptySetGivesZeros) {
  testing::EnvGuard env;
  auto context = keyword_context();
  auto result = run(context, LabeledTestSet{});
  EXPECT_EQ(result.accuracy.total, 0u);
  // With no cases the percentage must be 0 and not the result of 0 / 0, which would be NaN and
  // fail this comparison.
  EXPECT_EQ(result.accuracy.accuracy_percent, 0.0);
  EXPECT_EQ(result.latency.max_ms, 0.0);
  EXPECT_TRUE(result.cases.empty());
}

// Percentiles interpolate between neighbours of the sorted values at position p * (n - 1). For 10
// and 20, p95 lies at 0.95, giving 10 + 0.95 * 10 = 19.5. For four values it lies at 0.95 * 3 =
// 2.85, between the third value 3 and the fourth 4, giving 3.85.
TEST(LatencyResults, Statistics) {
  // The input is out of order on purpose of the check: min and max would swap if the values were
  // taken as they come.
  auto two = LatencyResults::from_measurements({20, 10});
  EXPECT_EQ(two.min_ms, 10);
  EXPECT_EQ(two.max_ms, 20);
  EXPECT_DOUBLE_EQ(two.mean_ms, 15);
  EXPECT_DOUBLE_EQ(two.p50_ms, 15);
  EXPECT_DOUBLE_EQ(two.p95_ms, 19.5);
  EXPECT_DOUBLE_EQ(two.p99_ms, 19.9);

  auto four = LatencyResults::from_measurements({4, 1, 3, 2});
  EXPECT_DOUBLE_EQ(four.mean_ms, 2.5);
  EXPECT_DOUBLE_EQ(four.p50_ms, 2.5);
  EXPECT_DOUBLE_EQ(four.p95_ms, 3.85);
  EXPECT_DOUBLE_EQ(four.p99_ms, 3.97);

  // One value leaves nothing to interpolate, so each statistic equals it exactly.
  auto one = LatencyResults::from_measurements({7.25});
  for (double v : {one.min_ms, one.max_ms, one.mean_ms, one.p50_ms, one.p95_ms, one.p99_ms}) {
    EXPECT_EQ(v, 7.25);
  }
  auto none = LatencyResults::from_measurements({});
  for (double v : {none.min_ms, none.max_ms, none.mean_ms, none.p50_ms, none.p95_ms, none.p99_ms}) {
    EXPECT_EQ(v, 0.0);
  }
}

}  // namespace
}  // namespace plovrek::benchmark::runner
