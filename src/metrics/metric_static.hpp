#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "metrics/metric.hpp"

// What a row of metric_table.hpp becomes: the metric's static (its definition and its outcome,
// built on first use) and, when the row names one, its collector.
namespace plovrek::metrics::collectors {

namespace detail {

// The warning of an update on a metric that failed to build; `word` may be empty.
void warn_unbuilt(std::string_view static_name, std::string_view word, const MetricError& error);

}  // namespace detail

// A row's label names, from its parenthesised list: `label_names("model", "user_id")`.
template <class... Names>
constexpr std::array<std::string_view, sizeof...(Names)> label_names(const Names&... names) {
  return {std::string_view(names)...};
}

// One metric's definition and the outcome of building it, which `outcome` builds on its first
// call and keeps for the life of the process.
template <class MetricHandle, std::size_t Labels>
struct MetricStatic {
  using Handle = MetricHandle;

  std::string_view static_name;
  std::string_view name;
  std::string_view help;
  std::array<std::string_view, Labels> labels;
  std::span<const double> buckets;  // histograms only
  const MetricOutcome<Handle>& (*outcome)();

  // The built metric or its build error.
  const MetricOutcome<Handle>& operator()() const { return outcome(); }

  // Runs `apply` on the built metric, or warns that it failed to build.
  template <class Update>
  void update(std::string_view word, Update&& apply) const noexcept {
    const MetricOutcome<Handle>& built = outcome();
    if (built) {
      std::forward<Update>(apply)(*built);
    } else {
      detail::warn_unbuilt(static_name, word, built.error());
    }
  }
};

template <class Handle, std::size_t Labels>
constexpr MetricStatic<Handle, Labels> make_static(
    std::string_view static_name, std::string_view name, std::string_view help,
    const std::array<std::string_view, Labels>& labels, std::span<const double> buckets,
    const MetricOutcome<Handle>& (*outcome)()) {
  return {static_name, name, help, labels, buckets, outcome};
}

// The collector of a table row: it takes the label values in the row's order, then, for a
// counter optionally and for the other kinds always, the value. A counter adds one or the
// amount, a gauge vector stores the value, a histogram observes it. On a metric that failed to
// build it warns with its word instead.
template <class Handle, class LabelIndices>
class Collector;

template <class Handle, std::size_t... I>
class Collector<Handle, std::index_sequence<I...>> {
  template <std::size_t>
  using Label = std::string_view;

 public:
  constexpr Collector(const MetricStatic<Handle, sizeof...(I)>& metric, std::string_view word)
      : metric_(&metric), word_(word) {}

  void operator()(Label<I>... labels) const noexcept requires std::same_as<Handle, CounterVec> {
    metric_->update(word_, [&](const CounterVec& m) { m.inc(values(labels...)); });
  }

  void operator()(Label<I>... labels, double value) const noexcept {
    metric_->update(word_, [&](const Handle& m) {
      if constexpr (std::same_as<Handle, CounterVec>) {
        m.inc_by(values(labels...), value);
      } else if constexpr (std::same_as<Handle, GaugeVec>) {
        m.set(values(labels...), value);
      } else {
        static_assert(std::same_as<Handle, HistogramVec>, "a Gauge has no generated collector");
        m.observe(values(labels...), value);
      }
    });
  }

 private:
  static std::array<std::string_view, sizeof...(I)> values(Label<I>... labels) {
    return {labels...};
  }

  const MetricStatic<Handle, sizeof...(I)>* metric_;
  std::string_view word_;
};

template <class Handle, std::size_t Labels>
Collector(const MetricStatic<Handle, Labels>&, std::string_view)
    -> Collector<Handle, std::make_index_sequence<Labels>>;

}  // namespace plovrek::metrics::collectors
