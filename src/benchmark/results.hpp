#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "benchmark/accuracy.hpp"
#include "benchmark/cost.hpp"
#include "benchmark/latency.hpp"

namespace plovrek::benchmark {

// The figures of one benchmark run and its three reports.
struct BenchmarkResults {
  std::string test_set_name;
  AccuracyResults accuracy;
  LatencyResults latency;
  std::uint64_t idle_rss_mb = 0;
  std::uint64_t loaded_rss_mb = 0;
  CostResults cost;

  // Pretty-printed JSON with two spaces per level, members in declaration order, no final
  // newline.
  std::expected<std::string, std::string> format_json() const;
  std::string format_text() const;
  // Dated today in UTC.
  std::string format_markdown() const;
};

// Fixed-point with `digits` decimals, rounded from the exact binary value with ties to even;
// "NaN", "inf" and "-inf" for non-finite values.
std::string fixed(double value, int digits);

// "$", "€" and "£" for exactly USD, EUR and GBP; any other currency text and a space.
std::string currency_symbol(const std::string& currency);

}  // namespace plovrek::benchmark
