/*
 * Drives a benchmark from input files to finished figures. Loading checks the test set and
 * workload up front, while the configuration is only read when the run starts, and again on each
 * further run. The run then builds the context, starts a run time sized from it, and blocks on the
 * accuracy pass followed by the load simulation. Errors after the start are held back until the
 * run time has stopped, because its tasks borrow the context.
 */
#include "benchmark/runner/runner.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "benchmark/cost.hpp"
#include "benchmark/memory.hpp"
#include "benchmark/runner/accuracy_run.hpp"
#include "benchmark/runner/context.hpp"
#include "benchmark/runner/load_simulation.hpp"
#include "signals/concurrency.hpp"
#include "utils/async/runtime.hpp"
#include "utils/available_parallelism.hpp"

namespace plovrek::benchmark::runner {

namespace {

// Blocking work besides inference, as serve sizes it.
constexpr std::size_t kBlockingThreads = 4;

// The routing runs on the home worker (it serves no connections); inference keeps one thread
// per permit of the inference gate.
utils::async::RuntimeOptions runtime_options(const BenchmarkContext& context) {
  utils::async::RuntimeOptions options;
  options.blocking_threads = kBlockingThreads;
  options.inference_threads = signals::concurrency::resolve_inference_concurrency(
      context.defaults.max_inference_concurrency);
  return options;
}

}  // namespace

std::expected<BenchmarkRunner, error::ErrorChain> BenchmarkRunner::from_files(
    const std::string& test_set_path, const std::optional<std::string>& workload_path,
    const std::string& config_path) {
  auto test_set = LabeledTestSet::from_file(test_set_path);
  // The test set is loaded first, so when both files are bad its error is the one returned.
  if (!test_set) return std::unexpected(std::move(test_set.error()));
  std::optional<BenchmarkWorkload> workload;
  if (workload_path) {
    auto loaded = BenchmarkWorkload::from_file(*workload_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    workload = std::move(*loaded);
  }
  return BenchmarkRunner(std::move(*test_set), std::move(workload), config_path);
}

std::expected<BenchmarkResults, error::ErrorChain> BenchmarkRunner::run() const {
  auto context = BenchmarkContext::from_config(config_path_);
  if (!context) {
    return std::unexpected(
        std::move(context.error()).context("Failed to initialize benchmark context"));
  }

  // Held in an optional so that construction can sit inside the try block and destruction can be
  // forced before the context goes out of scope.
  std::optional<utils::async::Runtime> runtime;
  try {
    runtime.emplace(runtime_options(*context));
  } catch (const std::system_error& e) {
    return std::unexpected(error::ErrorChain(error::IoError::from(e.code())));
  }

  BenchmarkResults results;
  // Starts as success. Failures are stored here instead of returned, so that every path below
  // reaches the shutdown.
  std::expected<void, error::ErrorChain> outcome;
  try {
    auto accuracy = runtime->block_on(run_accuracy_and_latency(*context, test_set_));
    if (!accuracy) {
      outcome = std::unexpected(std::move(accuracy.error()));
    } else {
      // Needs the case records of the accuracy pass; requests of the load simulation add nothing
      // to the costs.
      results.cost = compute_costs(accuracy->cases, *context);
      results.accuracy = accuracy->accuracy;
      results.latency = accuracy->latency;
      // Read between the two passes: the evaluators have already handled each case once, but the
      // load has not begun.
      results.idle_rss_mb = get_current_rss_mb().value_or(0);
      results.loaded_rss_mb =
          runtime->block_on(simulate_load_and_measure_rss(*context, test_set_, workload_));
    }
  } catch (const std::exception& e) {
    // Turns an exception from either pass into an ordinary error, so it cannot skip the shutdown.
    outcome = std::unexpected(error::ErrorChain::message(e.what()));
  }
  runtime->shutdown();
  runtime.reset();  // the run time goes before the context its tasks borrowed
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Copied, not moved, since run() is const and the runner can be used again.
  results.test_set_name = test_set_.name;
  return results;
}

}  // namespace plovrek::benchmark::runner
