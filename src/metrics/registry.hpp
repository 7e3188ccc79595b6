#pragma once

#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "metrics/metric.hpp"

namespace plovrek::metrics {

inline constexpr const char* kDuplicateRegistration =
    "Duplicate metrics collector registration attempted";

// A set of registered metrics that can be gathered as structured families. Synchronises itself:
// registrations and gathers may overlap.
class Registry {
 public:
  // Registers a copy of the handle; it shares the metric's storage. A second metric of the same
  // name is refused with kDuplicateRegistration.
  std::expected<void, MetricError> register_metric(const MetricHandle& metric);

  // Every registered family ordered by name, series ordered by label values. A labelled family
  // without any series yet is left out.
  std::vector<MetricFamily> gather() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const detail::MetricCore>, std::less<>> metrics_;
};

// The process-wide registry, created on first access and never destroyed.
Registry& REGISTRY();

// Registers every metric of the catalogue in REGISTRY, in catalogue order, then sets the build
// info. Failures are logged and skipped; there is no guard against a second call.
void init_metrics();

}  // namespace plovrek::metrics
