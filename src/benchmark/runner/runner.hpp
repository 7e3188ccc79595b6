#pragma once

#include <expected>
#include <optional>
#include <string>

#include "benchmark/results.hpp"
#include "benchmark/test_set.hpp"
#include "error/chain.hpp"

namespace plovrek::benchmark::runner {

// One benchmark run: the loaded files and the configuration path, read by run().
class BenchmarkRunner {
 public:
  // Loads the test set, then the workload when a path is given; their errors unchanged.
  static std::expected<BenchmarkRunner, error::ErrorChain> from_files(
      const std::string& test_set_path, const std::optional<std::string>& workload_path,
      const std::string& config_path);

  // Context, run time, accuracy pass, costs, idle memory, load, results. Synchronous: it owns
  // its run time and stops it before returning.
  std::expected<BenchmarkResults, error::ErrorChain> run() const;

  const LabeledTestSet& test_set() const { return test_set_; }
  const std::optional<BenchmarkWorkload>& workload() const { return workload_; }

 private:
  BenchmarkRunner(LabeledTestSet test_set, std::optional<BenchmarkWorkload> workload,
                  std::string config_path)
      : test_set_(std::move(test_set)),
        workload_(std::move(workload)),
        config_path_(std::move(config_path)) {}

  LabeledTestSet test_set_;
  std::optional<BenchmarkWorkload> workload_;
  std::string config_path_;
};

}  // namespace plovrek::benchmark::runner
