/*
 * Keeps metric cores in a map keyed by name and turns them into families on request. init_metrics
 * fills the process-wide registry from the collector catalogue, and gather later reads what was
 * registered; the two meet at mutex_, held exclusively to register and shared to gather. A
 * collector that cannot be obtained or registered is logged and the loop moves on to the next.
 */
#include "metrics/registry.hpp"

#include <fmt/format.h>

#include <mutex>

#include "metrics/collectors.hpp"
#include "utils/log.hpp"

namespace plovrek::metrics {

namespace {

inline const utils::log::Logger kLog{"plovrek::metrics::registry"};

}  // namespace

std::expected<void, MetricError> Registry::register_metric(const MetricHandle& metric) {
  std::unique_lock lock(mutex_);
  // On a name already taken, try_emplace leaves the stored core as it is, so the first
  // registration wins.
  auto [it, inserted] = metrics_.try_emplace(metric.name(), metric.core());
  if (!inserted) return std::unexpected(MetricError{kDuplicateRegistration});
  return {};
}

std::vector<MetricFamily> Registry::gather() const {
  // The shared pointers keep the cores alive after the lock is released, so collect() runs without
  // holding up a registration. The map's order carries over to the families.
  std::vector<std::shared_ptr<const detail::MetricCore>> metrics;
  {
    std::shared_lock lock(mutex_);
    metrics.reserve(metrics_.size());
    for (const auto& [name, core] : metrics_) metrics.push_back(core);
  }
  std::vector<MetricFamily> families;
  families.reserve(metrics.size());
  for (const auto& core : metrics) {
    MetricFamily family = core->collect();
    if (!family.series.empty()) families.push_back(std::move(family));
  }
  return families;
}

Registry& REGISTRY() {
  // Never destroyed: collectors may run from threads that outlive static destruction.
  static Registry* const registry = new Registry();
  return *registry;
}

void init_metrics() {
  for (const auto& row : collectors::catalogue()) {
    auto outcome = row.access();
    if (!outcome) {
      const std::string& error = outcome.error()->message;
      if (row.static_name == collectors::MODEL_PROVIDER_TOTAL.static_name) {
        kLog.warn(fmt::format("{} metric not initialized; skipping registration: {}",
                              row.static_name, error));
      } else {
        kLog.warn(fmt::format("{} metric not initialized; skipping registration", row.static_name),
                  {{"error", error}});
      }
      continue;
    }
    if (auto registered = REGISTRY().register_metric(**outcome); !registered) {
      kLog.warn(fmt::format("Failed to register {} metric: {}", row.static_name,
                            registered.error().message));
    }
  }
  if (collectors::BUILD_INFO()) collectors::set_build_info();
  kLog.info("Prometheus metrics registry initialized");
}

}  // namespace plovrek::metrics
