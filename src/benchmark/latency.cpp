/*
 * Condenses routing times into minimum, maximum, mean and three percentiles. One sort serves the
 * extremes, which are the two ends, and percentile, which needs ascending order.
 */
#include "benchmark/latency.hpp"

#include <algorithm>
#include <cmath>

namespace plovrek::benchmark {

namespace {

// Needs at least one sample, as size() - 1 would wrap at zero. For 10, 20, 30, 40 and q 0.5 the
// rank is 1.5, so the result is 20 + 10 × 0.5 = 25.
double percentile(const std::vector<double>& sorted, double q) {
  const double rank = q * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  if (lo == hi) return sorted[lo];
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo));
}

}  // namespace

LatencyResults LatencyResults::from_measurements(std::vector<double> samples_ms) {
  if (samples_ms.empty()) return LatencyResults{};
  std::sort(samples_ms.begin(), samples_ms.end());
  double sum = 0.0;
  for (double sample : samples_ms) sum += sample;
  LatencyResults results;
  results.min_ms = samples_ms.front();
  results.max_ms = samples_ms.back();
  results.mean_ms = sum / static_cast<double>(samples_ms.size());
  results.p50_ms = percentile(samples_ms, 0.5);
  results.p95_ms = percentile(samples_ms, 0.95);
  results.p99_ms = percentile(samples_ms, 0.99);
  return results;
}

}  // namespace plovrek::benchmark
