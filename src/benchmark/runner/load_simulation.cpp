/*
 * Puts the routing pipeline under concurrent load and reads the process's resident memory
 * afterwards. A plan fixes the number of requests and the batch size; each batch is spawned,
 * joined in full and then passed through the decision engine before the next one starts. Tasks
 * borrow the context, the cases and the candidate text, so these must outlive every batch.
 */
#include "benchmark/runner/load_simulation.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <vector>

#include "benchmark/memory.hpp"
#include "benchmark/runner/case_request.hpp"
#include "benchmark/runner/log.hpp"
#include "utils/async/spawn.hpp"
#include "utils/log.hpp"

namespace plovrek::benchmark::runner {

namespace {

// A failed reading becomes 0, so the figure alone does not tell the two apart.
std::uint64_t rss_or_zero() { return get_current_rss_mb().value_or(0); }

// The coroutine frame holds references, not copies, so the arguments must stay alive until the
// task is joined.
boost::asio::awaitable<signals::SignalEvaluationCollection> evaluate(
    const BenchmarkContext& context, const LabeledTestCase& test_case,
    const std::string& candidates) {
  co_return co_await context.registry.evaluate_all(case_evaluation_context(
      context, test_case, extract_text_content(test_case.input.messages), candidates));
}

}  // namespace

LoadPlan plan_load(std::size_t case_count, const std::optional<BenchmarkWorkload>& workload) {
  // This plan ignores the case count: with 200 cases it still makes 50 requests, which reach only
  // the first 50 cases.
  const BenchmarkWorkload fallback{"default", 50, 1, 50};
  const BenchmarkWorkload& w = workload ? *workload : fallback;
  LoadPlan plan;
  plan.concurrency = std::max<std::uint64_t>(w.concurrency, 1);
  if (w.duration_secs && w.requests_per_second) {
    std::uint64_t product = 0;
    // Overflow is pinned to the largest value, as a wrapped product could shrink a huge load to a
    // few requests.
    if (__builtin_mul_overflow(*w.duration_secs, std::uint64_t{*w.requests_per_second}, &product)) {
      product = std::numeric_limits<std::uint64_t>::max();
    }
    // Guarantees one full batch: 2 seconds at 3 per second is 6 requests, which a concurrency of 8
    // raises to 8.
    plan.total_requests = std::max(product, plan.concurrency);
  } else {
    plan.total_requests = std::max<std::uint64_t>(case_count, plan.concurrency);
  }
  plan.progress_interval = std::max<std::uint64_t>(plan.total_requests / 10, 1);
  return plan;
}

boost::asio::awaitable<std::uint64_t> simulate_load_and_measure_rss(
    const BenchmarkContext& context, const LabeledTestSet& test_set,
    const std::optional<BenchmarkWorkload>& workload) {
  const auto& cases = test_set.test_cases;
  // Returns before the cycling index below, whose modulo would divide by zero with no cases.
  if (cases.empty()) co_return rss_or_zero();
  const LoadPlan plan = plan_load(cases.size(), workload);
  const std::string candidates = candidate_models_text(context);
  const auto executor = co_await boost::asio::this_coro::executor;

  kLog.info("Benchmark workload simulation starting",
            {{"total_requests", std::to_string(plan.total_requests)},
             {"concurrency", std::to_string(plan.concurrency)}});
  std::uint64_t completed = 0;
  while (completed < plan.total_requests) {
    // Checked at batch starts only, so marks inside a batch are missed: 50 requests in batches of
    // 8 have an interval of 5 and log at 0 and 40.
    if (completed % plan.progress_interval == 0) {
      kLog.info("Benchmark workload progress", {{"completed", std::to_string(completed)},
                                                {"total", std::to_string(plan.total_requests)}});
    }
    // The last batch takes what is left: 50 requests at 8 make six batches of 8 and one of 2.
    const std::uint64_t batch = std::min(plan.total_requests - completed, plan.concurrency);
    // The whole batch runs at once and is awaited as a whole: at most C requests in flight.
    std::vector<utils::async::JoinHandle<signals::SignalEvaluationCollection>> requests;
    requests.reserve(batch);
    for (std::uint64_t j = 0; j < batch; ++j) {
      // The running request number wraps around the cases, so a new batch continues where the last
      // one stopped; with 3 cases, request 4 takes case 1.
      const auto& test_case = cases[(completed + j) % cases.size()];
      requests.push_back(utils::async::spawn(executor, evaluate(context, test_case, candidates)));
    }
    std::vector<utils::async::JoinHandle<signals::SignalEvaluationCollection>::Outcome> results;
    results.reserve(batch);
    for (auto& request : requests) results.push_back(co_await request.join());
    for (const auto& collection : results) {
      if (!collection) continue;  // an evaluation that failed to finish has nothing to decide
      // The decision is made for its work alone and its result is dropped.
      context.decision_engine.decide_with_defaults(*collection, context.defaults, nullptr, nullptr);
    }
    // Failed evaluations count too, so the loop ends after the planned number of requests whatever
    // their outcome.
    completed += batch;
  }
  kLog.info("Benchmark workload simulation completed");
  co_return rss_or_zero();
}

}  // namespace plovrek::benchmark::runner
