#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/metric.hpp"
#include "metrics/registry.hpp"
#include "metrics/snapshot.hpp"

// Reads the live metrics registry into dashboard figures, net of a reset baseline.
namespace plovrek::tui::metrics_reader {

// Identity of one counter series: family name and label pairs sorted by name, then value.
struct MetricKey {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;

  friend bool operator==(const MetricKey&, const MetricKey&) = default;
};

struct MetricKeyHash {
  std::size_t operator()(const MetricKey& key) const noexcept;
};

// Raw counter values at the time of a reset.
using Baseline = std::unordered_map<MetricKey, double, MetricKeyHash>;

// The raw value of every counter series of the registry.
Baseline gather_raw_counters(const metrics::Registry& registry);

// One complete reading of the registry, summed over users, with every counter series reduced by
// its baseline value (floored at 0). Gauges and latency means are never reduced.
metrics::snapshot::MetricsSnapshot gather_snapshot(const metrics::Registry& registry,
                                                   const Baseline& baseline);

// The same over already gathered families.
Baseline raw_counters(std::span<const metrics::MetricFamily> families);
metrics::snapshot::MetricsSnapshot snapshot_from_families(
    std::span<const metrics::MetricFamily> families, const Baseline& baseline);

}  // namespace plovrek::tui::metrics_reader
