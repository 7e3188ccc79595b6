// The benchmark command end to end through the built executable, in a folder of fixture files,
// with no environment but PATH, HOME, NO_COLOR and the sanitizers' settings (plus what a case
// adds).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/number_format.hpp"

namespace plovrek::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A benchmark run: its exit status, standard output and standard error apart.
struct SplitRunResult {
  // The exit code taken from the shell's wait status, not the raw value that pclose returns.
  int status = 0;
  std::string out;
  std::string err;
};

// Reads the file byte for byte. A file that cannot be opened gives an empty string, just like an
// empty file.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a temporary folder of its own: write puts fixtures there, and run starts the
// executable inside it, so the relative file names in arguments and expected messages refer to
// that folder.
class BenchmarkCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string; the path then
    // takes its own copy of the name.
    std::string pattern = (fs::temp_directory_path() / "plovrek-bench-cli-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a later run reads it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Runs in the fixture folder; `env` adds variables to the minimal environment.
  SplitRunResult run(const std::string& args, const std::string& env = "") const {
    // Standard error goes to a file while standard output goes through the pipe. This keeps the
    // two apart, and reading the pipe to its end cannot block on a full second pipe. Each run
    // truncates the file, so err holds that run's messages alone.
    const std::string err_file = (dir_ / ".stderr").string();
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    std::string sanitizers;
    // env -i clears the environment, so the sanitizers' options have to be handed on by name. A
    // variable that is not set is left out rather than passed as empty.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name))
        sanitizers += std::string(name) + "='" + value + "' ";
    }
    // The shell splits args and env into words, because they are inserted without quotes. One
    // string can therefore carry several options or assignments, but a value with spaces would
    // need its own quotes.
    std::string cmd = "cd '" + dir_.string() + "' && env -i PATH='" + (path ? path : "/usr/bin") +
                      "' HOME='" + (home ? home : "/tmp") + "' NO_COLOR=1 " + sanitizers + env +
                      " " + PLOVREK_BINARY + " benchmark " + args + " 2>'" + err_file + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    SplitRunResult result;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) {
      result.out.append(buf.data(), n);
    }
    // pclose waits for the command to end, so the error file must be read after it to be complete.
    result.status = WEXITSTATUS(::pclose(pipe));
    result.err = slurp(err_file);
    return result;
  }

  // Counts matches that may overlap, advancing one byte each time; the log messages searched for
  // here do not overlap themselves.
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  fs::path dir_;
};

// Three keyword rules with different priorities, and m-general for whatever matches none. A text
// with both "python" and "integral" goes to m-code, as priority 20 beats 10. The raw string leaves
// the \n escapes for the YAML parser, so the "joined" keyword contains a blank line. It can match
// just when the system and user texts are put together with that blank line between them, as in
// case c4.
constexpr const char* kKeywordConfig = R"(version: "v0.1"
defaults:
  default_model: m-general
models:
  - name: m-general
    endpoints: [{url: "http://127.0.0.1:9/v1/chat/completions"}]
  - name: m-math
    endpoints: [{url: "http://127.0.0.1:9/v1/chat/completions"}]
  - name: m-code
    endpoints: [{url: "http://127.0.0.1:9/v1/chat/completions"}]
signals:
  keyword:
    - {name: math, keywords: ["integral"]}
    - {name: code, keywords: ["python"]}
    - {name: joined, keywords: ["first-part\n\nsecond-part"]}
rules:
  - name: math-route
    priority: 10
    conditions: [{signal: keyword.math, value: true}]
    action: {strategy: default, primary_model: m-math}
  - name: code-route
    priority: 20
    conditions: [{signal: keyword.code, value: true}]
    action: {strategy: default, primary_model: m-code}
  - name: joined-route
    priority: 5
    conditions: [{signal: keyword.joined, value: true}]
    action: {strategy: default, primary_model: m-math}
)";

// Ten cases: the first five right, the last five wrong for five different reasons.
constexpr const char* kCasesYaml = R"(name: keyword-set
test_cases:
  - {id: 007, input: {messages: [{role: user, content: an integral}]}, expected_model: m-math,
     expected_decision: math-route}
  - {id: c2, input: {messages: [{role: user, content: python}]}, expected_model: m-code}
  - {id: c3, input: {messages: [{role: user, content: hello}]}, expected_model: m-general}
  - {id: c4, input: {messages: [{role: system, content: first-part},
                                {role: user, content: second-part}]},
     expected_model: m-math, expected_decision: joined-route}
  - {id: c5, input: {messages: [{role: user, content: python integral}]}, expected_model: m-code}
  - {id: w1, input: {messages: [{role: user, content: hello}]}, expected_model: m-general,
     expected_decision: math-route}
  - {id: w2, input: {messages: [{role: user, content: python}]}, expected_model: m-code,
     expected_decision: math-route}
  - {id: w3, input: {messages: [{role: user, content: python}]}, expected_model: M-CODE}
  - {id: w4, input: {messages: [{role: user, content: hello}]}, expected_model: ""}
  - {id: w5, input: {messages: [{role: user, content: integral}]}, expected_model: m-math,
     expected_decision: "null"}
)";

// The same ten cases as kCasesYaml, with fields given by position instead of by name. A null
// decision means that none is expected, so c2 passes although code-route matched. The string
// "null" in w5 is an expectation like any other name, so that case fails. w1 and w2 have the right
// model but the wrong decision, and w3 differs from the model's name just in case.
constexpr const char* kCasesJson = R"({"name": "keyword-set", "test_cases": [
  ["007", ["", [["user", "an integral"]]], "m-math", "math-route"],
  ["c2", ["", [["user", "python"]]], "m-code", null],
  ["c3", ["", [["user", "hello"]]], "m-general", null],
  ["c4", ["", [["system", "first-part"], ["user", "second-part"]]], "m-math", "joined-route"],
  ["c5", ["", [["user", "python integral"]]], "m-code", null],
  ["w1", ["", [["user", "hello"]]], "m-general", "math-route"],
  ["w2", ["", [["user", "python"]]], "m-code", "math-route"],
  ["w3", ["", [["user", "python"]]], "M-CODE", null],
  ["w4", ["", [["user", "hello"]]], "", null],
  ["w5", ["", [["user", "integral"]]], "m-math", "null"]
]})";

// The exact text of the accuracy block with its indentation: 5 of 10 correct gives 50.0. The
// trailing comma shows that another block follows.
constexpr const char* kAccuracy =
    "  \"accuracy\": {\n    \"total\": 10,\n    \"correct\": 5,\n    \"accuracy_percent\": 50.0\n"
    "  },\n";

// Runs the same cases from YAML and JSON and expects the same accuracy and log counts, so the two
// encodings must load alike. The later runs settle when the embedding and domain evaluators are
// skipped: by default they are, an explicit 0 in the environment is respected, and either model
// flag overrides a "true" or "1" there.
TEST_F(BenchmarkCommand, KeywordRoutingAccuracyInEveryEncoding) {
  write("keyword.yaml", kKeywordConfig);
  write("cases.yaml", kCasesYaml);
  write("cases.json", kCasesJson);
  for (const char* set : {"cases.yaml", "cases.json"}) {
    auto r = run(std::string("--test-set ") + set + " --config keyword.yaml --output json");
    ASSERT_EQ(r.status, 0) << set << r.err;
    EXPECT_THAT(r.out, HasSubstr(kAccuracy)) << set;
    // The report has to begin at the first byte of standard output, which shows that log lines go
    // to standard error.
    EXPECT_THAT(r.out, ::testing::StartsWith("{\n  \"test_set_name\": \"keyword-set\",\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("\n}\n"));
    EXPECT_EQ(count(r.err, "Benchmark evaluating case"), 10) << set;
    EXPECT_EQ(count(r.err, "Benchmark decision"), 10) << set;
    EXPECT_EQ(count(r.err, "Benchmark completed case"), 10) << set;
    // The id keeps its leading zeros even though the YAML file writes it without quotes, so it is
    // read as text and not as a number.
    EXPECT_THAT(r.err, HasSubstr("Benchmark decision case_id=007 matched_rule=math-route "
                                 "selected_model=m-math"));
    EXPECT_THAT(r.err, HasSubstr("Benchmark routing evaluation starting total_cases=10"));
    // No skip variable was passed to this run, yet the message names it: the command acts as if it
    // were set unless told otherwise. The message must appear once per run, not once per case.
    EXPECT_EQ(count(r.err,
                    "Skipping embedding/domain evaluator registration due to "
                    "PLOVREK_SKIP_MODEL_DOWNLOAD"),
              1);
  }
  auto kept = run("--test-set cases.yaml --config keyword.yaml --output json",
                  "PLOVREK_SKIP_MODEL_DOWNLOAD=0");
  EXPECT_EQ(kept.status, 0);
  EXPECT_THAT(kept.err, ::testing::Not(HasSubstr("due to PLOVREK_SKIP_MODEL_DOWNLOAD")));
  for (const char* flag : {"--use-models", "--download-models"}) {
    for (const char* value : {"true", "1"}) {
      auto used = run(std::string("--test-set cases.yaml --config keyword.yaml ") + flag,
                      std::string("PLOVREK_SKIP_MODEL_DOWNLOAD=") + value);
      EXPECT_EQ(used.status, 0);
      EXPECT_THAT(used.err, ::testing::Not(HasSubstr("due to PLOVREK_SKIP_MODEL_DOWNLOAD")));
    }
  }
}

// Covers the two smallest samples. With one measurement every statistic equals it, so the measured
// minimum can be compared with the others without knowing its value. With no cases the figures are
// 0.0, and the run still succeeds.
TEST_F(BenchmarkCommand, LatencyWithOneCaseAndWithout) {
  write("keyword.yaml", kKeywordConfig);
  write("one.yaml",
        "name: one\ntest_cases:\n  - {id: a, input: {messages: []}, "
        "expected_model: m-general}\n");
  write("none.yaml", "name: none\ntest_cases: []\n");
  auto one = run("--test-set one.yaml --config keyword.yaml --output json");
  ASSERT_EQ(one.status, 0) << one.err;
  const auto min_at = one.out.find("\"min_ms\": ");
  ASSERT_NE(min_at, std::string::npos);
  // The key with its quotes, colon and space is 10 characters long, so the number runs from min_at
  // + 10 up to the next comma.
  const std::string min = one.out.substr(min_at + 10, one.out.find(',', min_at) - min_at - 10);
  for (const char* key : {"max_ms", "mean_ms", "p50_ms", "p95_ms", "p99_ms"}) {
    // No comma is added after the value, because p99_ms is the last field of its object and has
    // none.
    EXPECT_THAT(one.out, HasSubstr(std::string("\"") + key + "\": " + min)) << key;
  }
  auto none = run("--test-set none.yaml --config keyword.yaml --output json");
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_THAT(none.out,
              HasSubstr("\"min_ms\": 0.0,\n    \"max_ms\": 0.0,\n    \"mean_ms\": 0.0,\n"
                        "    \"p50_ms\": 0.0,\n    \"p95_ms\": 0.0,\n    \"p99_ms\": 0.0\n"));
  EXPECT_THAT(none.out, HasSubstr("\"per_model\": {},\n"));
}

// Without a default model an unmatched message selects nothing, which has to be logged and counted
// as a wrong case rather than end the run. The added signals need external models, so their
// evaluators are skipped with a message for each kind.
TEST_F(BenchmarkCommand, NoDefaultModelAndSkippedSignalKinds) {
  std::string config = kKeywordConfig;
  // The length of 37 covers both lines with their newlines (10 + 27), so the whole defaults
  // section goes and no empty key is left behind.
  config.replace(config.find("defaults:\n  default_model: m-general\n"), 37, "");
  // Replacing zero characters inserts the three signal kinds ahead of "keyword", inside the
  // existing signals section.
  config.replace(config.find("  keyword:"), 0,
                 "  fact_check: [{name: f}]\n  user_feedback: [{name: u}]\n"
                 "  preference: [{name: p, description: d}]\n");
  write("nodefault.yaml", config);
  write("one.yaml",
        "name: one\ntest_cases:\n  - {id: a, input: {messages: [{role: user, "
        "content: hello}]}, expected_model: \"\"}\n");
  auto r = run("--test-set one.yaml --config nodefault.yaml --output json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("case_id=a matched_rule=<none> selected_model=<none>"));
  // The expected model is empty and none was selected, but the two do not count as a match.
  EXPECT_THAT(r.out, HasSubstr("\"correct\": 0,"));
  // The positions are compared because the messages must come in a fixed order: fact_check,
  // user_feedback, then preference.
  const auto fact = r.err.find(
      "Skipping fact_check evaluators during benchmark (external model "
      "required)");
  const auto feedback = r.err.find("Skipping user_feedback evaluators during benchmark");
  const auto preference = r.err.find("Skipping preference evaluators during benchmark");
  ASSERT_NE(fact, std::string::npos);
  EXPECT_LT(fact, feedback);
  EXPECT_LT(feedback, preference);
  EXPECT_EQ(count(r.err, "Skipping fact_check"), 1);
}

// A template whose upper-case BASELINE and CURRENCY are filled in by priced. Models b and B differ
// just in case and have different prices, so mixing them up would change the costs. Model a has no
// pricing, and requests routed to it cost 0.
constexpr const char* kPricedConfig = R"(version: "v0.1"
defaults:
  default_model: b
  cost_baseline_model: BASELINE
models:
  - name: b
    endpoints: [{url: "http://127.0.0.1:9/v1/chat/completions"}]
    pricing: {prompt_per_1m: 2.0, completion_per_1m: 8.0, currency: CURRENCY}
  - name: B
    endpoints: [{url: "http://127.0.0.1:9/v1/chat/completions"}]
    pricing: {prompt_per_1m: 1.0, completion_per_1m: 2.0, currency: CURRENCY}
  - name: a
    endpoints: [{url: "http://127.0.0.1:9/v1/chat/completions"}]
signals:
  keyword:
    - {name: bee, keywords: ["bee"]}
    - {name: aaa, keywords: ["aaa"]}
rules:
  - name: to-B
    priority: 10
    conditions: [{signal: keyword.bee, value: true}]
    action: {strategy: default, primary_model: B}
  - name: to-a
    priority: 10
    conditions: [{signal: keyword.aaa, value: true}]
    action: {strategy: default, primary_model: a}
)";

// The cases differ in which token counts they give. One count is enough for a cost, with the other
// taken as 0, so c1 to c3 are priced and c4 and c5 are skipped. c5 is also the one wrong case,
// since "hi" matches no rule and goes to the default b, which makes the accuracy 4 of 5.
constexpr const char* kCostSet = R"(name: cost-set
test_cases:
  - {id: c1, input: {messages: [{role: user, content: bee}]}, expected_model: B,
     prompt_tokens: 1000, completion_tokens: 500}
  - {id: c2, input: {messages: [{role: user, content: aaa}]}, expected_model: a,
     prompt_tokens: 2000}
  - {id: c3, input: {messages: [{role: user, content: hi}]}, expected_model: b,
     completion_tokens: 500}
  - {id: c4, input: {messages: [{role: user, content: bee}]}, expected_model: B}
  - {id: c5, input: {messages: [{role: user, content: hi}]}, expected_model: a}
)";

std::string priced(std::string baseline = "b", std::string currency = "USD") {
  std::string text = kPricedConfig;
  text.replace(text.find("BASELINE"), 8, baseline);
  // Searches from the start each time and stops when no placeholder is left, so currency must not
  // contain the word CURRENCY itself or the loop would not end.
  for (auto at = text.find("CURRENCY"); at != std::string::npos; at = text.find("CURRENCY")) {
    text.replace(at, 8, currency);
  }
  return text;
}

TEST_F(BenchmarkCommand, CostReportAsJson) {
  write("priced.yaml", priced());
  write("cost.yaml", kCostSet);
  auto r = run("--test-set cost.yaml --config priced.yaml --output json");
  ASSERT_EQ(r.status, 0) << r.err;
  using utils::number_format::json;
  // The baseline prices the three costed cases as if b had served them all: 0.006 + 0.004 + 0.004
  // = 0.014. The sum is written out case by case, zero terms included, because rounding of doubles
  // depends on how they are grouped and the report is compared as text.
  const double baseline = (1000 * 2.0 / 1e6 + 0 * 0.0 / 1e6 + 500 * 8.0 / 1e6 + 0 * 0.0 / 1e6) +
                          (2000 * 2.0 / 1e6 + 0.0 + 0 * 8.0 / 1e6 + 0.0) +
                          (0 * 2.0 / 1e6 + 0.0 + 500 * 8.0 / 1e6 + 0.0);
  const double b_cost = 1000 * 1.0 / 1e6 + 0.0 + 500 * 2.0 / 1e6 + 0.0;
  // The routed cost is 0.002 for B, 0 for a and 0.004 for b. The total of 0.006 against 0.014
  // saves about 57.1 percent.
  const double actual = b_cost + 0.0 + (0 * 2.0 / 1e6 + 0.0 + 500 * 8.0 / 1e6 + 0.0);
  // The models come out in byte order, with upper-case B ahead of a and b. The block ends the
  // report, so it includes the closing brace of the whole object.
  const std::string cost =
      "  \"cost\": {\n    \"baseline_cost\": " + json(baseline) +
      ",\n    \"actual_cost\": " + json(actual) +
      ",\n    \"savings_percent\": " + json((baseline - actual) / baseline * 100) +
      ",\n    \"currency\": \"USD\",\n    \"per_model\": {\n      \"B\": " + json(b_cost) +
      ",\n      \"a\": 0.0,\n      \"b\": 0.004\n    },\n" +
      "    \"cases_with_cost\": 3,\n    \"cases_without_cost\": 2\n  }\n}\n";
  EXPECT_THAT(r.out, ::testing::EndsWith(cost));
  EXPECT_THAT(r.out, HasSubstr("\"baseline_cost\": 0.014,"));
  EXPECT_THAT(r.out, HasSubstr("\"correct\": 4,\n    \"accuracy_percent\": 80.0\n"));
  const auto order = {"\"test_set_name\"", "\"accuracy\"", "\"latency\"", "\"memory\"", "\"cost\""};
  std::size_t last = 0;
  for (const char* key : order) {
    const auto at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"idle_rss_mb\": 0,")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"loaded_rss_mb\": 0\n")));
  // The warning is given once for each of c4 and c5, which have no token counts.
  EXPECT_EQ(count(r.err, "Test case missing token usage, skipping cost calculation"), 2);

  // At B's prices the baseline is 0.002 + 0.002 + 0.001 = 0.005, below the routed 0.006. The
  // savings are then negative and must be reported that way, not cut off at zero.
  write("priced-B.yaml", priced("B"));
  auto cheaper = run("--test-set cost.yaml --config priced-B.yaml --output json");
  EXPECT_THAT(cheaper.out, HasSubstr("\"savings_percent\": -"));
}

// Compares the readable formats on the console and in exported files. Amounts are rounded to two
// decimals, so 0.014 and 0.006 both show as $0.01 while the savings still come from the unrounded
// values. An exported file ends one newline earlier than the same report on the console.
TEST_F(BenchmarkCommand, TextMarkdownAndExport) {
  write("priced.yaml", priced());
  write("cost.yaml", kCostSet);
  auto text = run("--test-set cost.yaml --config priced.yaml");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, ::testing::StartsWith("plovrek Benchmark Results\n" + std::string(24, '=') +
                                              "\nTest Set: cost-set (5 cases)\n\n"
                                              "Routing Accuracy: 80.0% (4/5 correct)\n"));
  EXPECT_THAT(text.out,
              ::testing::EndsWith("  Currency: USD\n  Baseline (single model): $0.01\n"
                                  "  Routed cost: $0.01\n  Savings: 57.1%\n  Per-model costs:\n"
                                  "    B: $0.00\n    a: $0.00\n    b: $0.00\n"
                                  "  Note: 2 of 5 cases lacked token usage (cost skipped)\n\n"));
  EXPECT_THAT(run("--test-set cost.yaml --config priced.yaml --output text").out,
              ::testing::EndsWith("  Note: 2 of 5 cases lacked token usage (cost skipped)\n\n"));

  // EUR gets its symbol, but the lookup depends on case: "eur" is printed as it stands, followed
  // by a space.
  write("eur.yaml", priced("b", "EUR"));
  EXPECT_THAT(run("--test-set cost.yaml --config eur.yaml").out,
              HasSubstr("  Routed cost: €0.01\n"));
  write("eur-lower.yaml", priced("b", "eur"));
  EXPECT_THAT(run("--test-set cost.yaml --config eur-lower.yaml").out,
              HasSubstr("  Routed cost: eur 0.01\n"));

  // No --output is given here and the exported file is Markdown. Standard output then holds just
  // the confirmation, without the report.
  auto exported = run("--test-set cost.yaml --config priced.yaml --export out.md");
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "Benchmark summary exported to: out.md\n");
  const std::string md = slurp(dir_ / "out.md");
  std::time_t now = std::time(nullptr);
  char date[16];
  // The report's date is in UTC, hence gmtime. "%F" writes ten characters and a terminator, which
  // fit the buffer.
  std::strftime(date, sizeof date, "%F", std::gmtime(&now));
  EXPECT_THAT(md, HasSubstr(std::string("**Test Set:** cost-set | **Date:** ") + date + "\n"));
  EXPECT_THAT(md, HasSubstr("| Accuracy | 80.0% |\n"));
  EXPECT_THAT(md, HasSubstr("| B | $0.00 |\n| a | $0.00 |\n| b | $0.00 |\n"));
  EXPECT_THAT(md, HasSubstr("> Note: 2 of 5 cases lacked token usage data (cost skipped)\n"));
  EXPECT_THAT(md, ::testing::EndsWith("---\n*Generated by plovrek benchmark*\n"));
  auto md_out = run("--test-set cost.yaml --config priced.yaml --output md");
  EXPECT_THAT(md_out.out, ::testing::StartsWith("# plovrek Benchmark Summary\n"));
  EXPECT_THAT(md_out.out, ::testing::EndsWith("*Generated by plovrek benchmark*\n\n"));

  auto json = run("--test-set cost.yaml --config priced.yaml --export out.json --output json");
  EXPECT_EQ(json.out, "Benchmark summary exported to: out.json\n");
  const std::string json_text = slurp(dir_ / "out.json");
  EXPECT_THAT(json_text, ::testing::EndsWith("\n}"));
}

// Collects the completed counts in log order, as text. Each number runs from the marker to the
// next space, so the field must be followed by another one on its line.
std::vector<std::string> progress_of(const std::string& err) {
  std::vector<std::string> at;
  const std::string marker = "Benchmark workload progress completed=";
  for (auto p = err.find(marker); p != std::string::npos; p = err.find(marker, p + 1)) {
    const auto start = p + marker.size();
    at.push_back(err.substr(start, err.find(' ', start) - start));
  }
  return at;
}

// Checks how the request total and the concurrency follow from the workload, and at which counts
// progress is logged. The total is duration times rate: 2 * 25 = 50 for w1 and 1 * 30 = 30 for w2.
// Without a workload file both values are 50.
TEST_F(BenchmarkCommand, LoadSimulationFromTheWorkload) {
  write("priced.yaml", priced());
  write("cost.yaml", kCostSet);
  write("three.yaml",
        "name: three\ntest_cases:\n"
        "  - {id: a, input: {messages: []}, expected_model: b}\n"
        "  - {id: b, input: {messages: []}, expected_model: b}\n"
        "  - {id: c, input: {messages: []}, expected_model: b}\n");
  write("w1.yaml", "name: w\nduration_secs: 2\nrequests_per_second: 25\nconcurrency: 10\n");
  write("w2.yaml", "name: w\nduration_secs: 1\nrequests_per_second: 30\nconcurrency: 4\n");
  // Gives neither duration nor rate, and the total becomes 3, as many as three.yaml has cases. A
  // concurrency of 0 is raised to 1, so the requests run one at a time.
  write("zero.json", R"({"name": "zero", "concurrency": 0})");
  struct Case {
    std::string args;
    std::string start;
    std::vector<std::string> progress;
  };
  // Progress is logged at the start of a batch, so the counts are multiples of the concurrency.
  // With 30 requests in batches of 4 the batches start at 0, 4, 8 and so on up to 28, but just 0,
  // 12 and 24 are logged.
  const std::vector<Case> cases = {
      {"--test-set cost.yaml", "total_requests=50 concurrency=50", {"0"}},
      {"--test-set cost.yaml --workload w1.yaml",
       "total_requests=50 concurrency=10",
       {"0", "10", "20", "30", "40"}},
      {"--test-set cost.yaml --workload w2.yaml",
       "total_requests=30 concurrency=4",
       {"0", "12", "24"}},
      {"--test-set three.yaml --workload zero.json",
       "total_requests=3 concurrency=1",
       {"0", "1", "2"}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args + " --config priced.yaml --output json");
    ASSERT_EQ(r.status, 0) << c.args << r.err;
    EXPECT_THAT(r.err, HasSubstr("Benchmark workload simulation starting " + c.start)) << c.args;
    EXPECT_EQ(progress_of(r.err), c.progress) << c.args;
    EXPECT_THAT(r.err, HasSubstr("Benchmark workload simulation completed")) << c.args;
  }
  // A missing workload file surfaces as the plain system error, unlike a missing test set or
  // config file, which have messages of their own.
  auto missing = run("--test-set cost.yaml --workload nope.yaml --config priced.yaml");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err,
              ::testing::EndsWith("Error (code: 1): Failed to execute benchmark "
                                  "command: No such file or directory (os error 2)\n"));
}

// Each failure must end with status 1 and its own message on standard error. Some runs contain
// more than one mistake, which fixes the order in which the command checks its input.
TEST_F(BenchmarkCommand, CommandErrors) {
  write("priced.yaml", priced());
  write("cost.yaml", kCostSet);
  const std::string prefix = "Error (code: 1): Failed to execute benchmark command: ";
  // Format names depend on case: "md" and "text" are accepted, but these spellings are not.
  for (const char* format : {"MD", "Text"}) {
    auto r = run(std::string("--test-set cost.yaml --config priced.yaml --output ") + format);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::EndsWith(prefix + "Invalid output format '" + format +
                                           "'. Must be 'text', 'json', 'markdown', or 'md'\n"));
  }
  // The format is wrong too and there is no config file, yet the missing test set is what gets
  // reported, so it is checked ahead of both.
  auto no_set = run("--test-set missing.yaml --output MD");
  EXPECT_EQ(no_set.status, 1);
  EXPECT_THAT(no_set.err, ::testing::EndsWith(prefix + "Test set file not found: missing.yaml\n"));
  // The variable names a file that exists, but benchmark does not read it and looks for
  // config.yaml.
  auto no_config = run("--test-set cost.yaml", "PLOVREK_CONFIG=priced.yaml");
  EXPECT_EQ(no_config.status, 1);
  EXPECT_EQ(no_config.out, "");
  EXPECT_THAT(no_config.err,
              ::testing::EndsWith(prefix + "Configuration file not found: config.yaml\n"));

  std::string bad = priced();
  // Points a rule at a model that is not declared. The config still parses, so the failure comes
  // from validation, and it must come before the first case is evaluated.
  bad.replace(bad.find("primary_model: a"), 16, "primary_model: nowhere");
  write("bad.yaml", bad);
  auto invalid = run("--test-set cost.yaml --config bad.yaml");
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.out, "");
  EXPECT_THAT(invalid.err, HasSubstr("Error (code: 1): bad.yaml:"));
  EXPECT_THAT(invalid.err, HasSubstr(": Validation error: "));
  EXPECT_THAT(invalid.err, ::testing::Not(HasSubstr("Benchmark evaluating case")));

  // A repeated key is an error rather than the last value winning, and the message gives the
  // position of the case in the list.
  write("dup.yaml", "name: s\ntest_cases:\n  - {id: a, id: b}\n");
  auto dup = run("--test-set dup.yaml --config priced.yaml");
  EXPECT_EQ(dup.status, 1);
  EXPECT_THAT(dup.err, HasSubstr(prefix + "test_cases[0]: duplicate field `id`"));
}

}  // namespace
}  // namespace plovrek::cli
