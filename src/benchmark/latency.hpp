#pragma once

#include <vector>

namespace plovrek::benchmark {

// Routing latency in milliseconds.
struct LatencyResults {
  double min_ms = 0.0;
  double max_ms = 0.0;
  double mean_ms = 0.0;
  double p50_ms = 0.0;
  double p95_ms = 0.0;
  double p99_ms = 0.0;

  // Sorted ascending and summed in that order; percentiles interpolate linearly between the two
  // nearest ranks at q × (n − 1). No samples give six zeros.
  static LatencyResults from_measurements(std::vector<double> samples_ms);
};

}  // namespace plovrek::benchmark
