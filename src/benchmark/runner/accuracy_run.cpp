/*
 * Routes the cases of a test set one by one through the signal evaluators and the decision engine,
 * and turns each pass into a latency sample, a verdict and a record for the cost step. The
 * coroutine awaits an evaluation before it starts the next, so the cases of this run never compete
 * with each other for time. Records keep the selected model and token counts whatever the verdict,
 * and the two summaries are computed after the last case.
 */
#include "benchmark/runner/accuracy_run.hpp"

#include <algorithm>
#include <chrono>

#include "benchmark/runner/case_request.hpp"
#include "benchmark/runner/log.hpp"
#include "utils/log.hpp"

namespace plovrek::benchmark::runner {

namespace {

// Fills log fields only; a stored CaseResult marks a missing model with an empty string instead.
constexpr const char* kNone = "<none>";

}  // namespace

bool is_correct(const LabeledTestCase& test_case,
                const std::optional<routing::DecisionResult>& decision) {
  // Tested before the comparison, so an empty expected model cannot match an empty selection and
  // count as correct.
  if (!decision || decision->action.primary_model.empty()) return false;
  if (decision->action.primary_model != test_case.expected_model) return false;
  if (!test_case.expected_decision) return true;
  return decision->rule_name && *decision->rule_name == *test_case.expected_decision;
}

boost::asio::awaitable<std::expected<AccuracyRun, error::ErrorChain>> run_accuracy_and_latency(
    const BenchmarkContext& context, const LabeledTestSet& test_set) {
  const auto& cases = test_set.test_cases;
  const std::size_t total = cases.size();
  std::vector<double> samples;
  samples.reserve(total);
  AccuracyRun run;
  run.cases.reserve(total);
  std::uint64_t correct = 0;
  const std::string candidates = candidate_models_text(context);
  // A tenth of the run, but at least 1 so that the modulo below never divides by zero. 25 cases
  // give 2 and log at 1, 2, 4 and so on to 24, then 25; 7 cases log each one.
  const std::size_t interval = std::max<std::size_t>(total / 10, 1);

  kLog.info("Benchmark routing evaluation starting", {{"total_cases", std::to_string(total)}});
  for (const LabeledTestCase& test_case : cases) {
    // One sample is added at the end of each pass, so this is the 1-based number of the current
    // case.
    const std::size_t k = samples.size() + 1;
    if (k == 1 || k % interval == 0 || k == total) {
      kLog.info("Benchmark routing progress",
                {{"completed", std::to_string(k)}, {"total", std::to_string(total)}});
    }
    kLog.info("Benchmark evaluating case", {{"case_id", test_case.id}});
    auto evaluation = case_evaluation_context(
        context, test_case, extract_text_content(test_case.input.messages), candidates);

    // The clock starts once the request is built, so text extraction is not measured; the
    // evaluation, the decision and the log calls up to the reading are.
    const auto started = std::chrono::steady_clock::now();
    auto collection = co_await context.registry.evaluate_all(std::move(evaluation));
    auto decision = context.decision_engine.decide_with_defaults(collection, context.defaults,
                                                                 nullptr, nullptr);
    std::string matched_rule = decision && decision->rule_name ? *decision->rule_name : kNone;
    std::string selected = decision ? decision->action.primary_model : kNone;
    kLog.info("Benchmark decision", {{"case_id", test_case.id},
                                     {"matched_rule", std::move(matched_rule)},
                                     {"selected_model", std::move(selected)}});
    kLog.info("Benchmark completed case", {{"case_id", test_case.id}});
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - started;
    samples.push_back(elapsed.count());

    run.cases.push_back(CaseResult{test_case.id, decision ? decision->action.primary_model : "",
                                   test_case.prompt_tokens, test_case.completion_tokens});
    if (is_correct(test_case, decision)) ++correct;
  }

  run.accuracy = AccuracyResults::from_counts(total, correct);
  run.latency = LatencyResults::from_measurements(std::move(samples));
  kLog.info("Benchmark routing evaluation completed");
  co_return run;
}

}  // namespace plovrek::benchmark::runner
