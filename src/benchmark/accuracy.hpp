/*
 * Pairs raw counts with a percentage that from_counts computes once, so changing a count
 * afterwards leaves accuracy_percent stale.
 */
#pragma once

#include <cstdint>

namespace plovrek::benchmark {

struct AccuracyResults {
  std::uint64_t total = 0;
  std::uint64_t correct = 0;
  double accuracy_percent = 0.0;  // correct ÷ total × 100, the division first; 0 without cases

  static AccuracyResults from_counts(std::uint64_t total, std::uint64_t correct) {
    // Testing total first avoids 0/0, which would yield NaN.
    const double percent =
        total == 0 ? 0.0 : static_cast<double>(correct) / static_cast<double>(total) * 100.0;
    return AccuracyResults{total, correct, percent};
  }
};

}  // namespace plovrek::benchmark
