#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "benchmark/runner/context.hpp"
#include "benchmark/test_set.hpp"

namespace plovrek::benchmark::runner {

// The request count and batch size of a simulation.
struct LoadPlan {
  std::uint64_t total_requests = 0;  // N
  std::uint64_t concurrency = 1;     // C, at least 1
  std::uint64_t progress_interval = 1;
};

// With both duration and rate, max(duration × rate, C) with the product saturating; else
// max(number of cases, C). No workload is 50 requests at a concurrency of 50.
LoadPlan plan_load(std::size_t case_count, const std::optional<BenchmarkWorkload>& workload);

// Routes N requests, cycling through the cases in batches of at most C evaluated concurrently,
// then reads the resident memory (0 when it cannot be read). An empty test set only reads it.
boost::asio::awaitable<std::uint64_t> simulate_load_and_measure_rss(
    const BenchmarkContext& context, const LabeledTestSet& test_set,
    const std::optional<BenchmarkWorkload>& workload);

}  // namespace plovrek::benchmark::runner
