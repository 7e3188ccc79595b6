#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "benchmark/runner/accuracy_run.hpp"
#include "benchmark/runner/context.hpp"

namespace plovrek::benchmark {

struct CostResults {
  double baseline_cost = 0.0;
  double actual_cost = 0.0;
  double savings_percent = 0.0;  // negative when routing costs more than the baseline
  std::string currency = "USD";
  std::map<std::string, double> per_model;  // routed cost per selected model
  std::uint64_t cases_with_cost = 0;
  std::uint64_t cases_without_cost = 0;
};

// Prices every case with token counts under the baseline and under the selected model. The
// currency label is that of the first priced model in configuration order ("USD" without
// prices), so it is the same on every run.
CostResults compute_costs(const std::vector<runner::CaseResult>& cases,
                          const runner::BenchmarkContext& context);

}  // namespace plovrek::benchmark
