/*
 * Turns metric families into one dashboard snapshot, with counters reduced by a baseline. The two
 * gather functions read the registry and pass its families to raw_counters and
 * snapshot_from_families, which work on their arguments alone. A reset keeps the result of the
 * first and hands it to the second on later readings. Both build their keys with key_of, so a
 * series finds its own baseline value again.
 */
#include "tui/metrics_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace plovrek::tui::metrics_reader {

namespace {

using metrics::HistogramData;
using metrics::LabelPair;
using metrics::MetricFamily;
using metrics::MetricKind;
using metrics::snapshot::MetricsSnapshot;

// A family without a type, or with a type value outside the known five, reads as a counter.
bool is_counter(const MetricFamily& family) {
  if (!family.kind) return true;
  // Without a default case, the compiler can warn when a new kind is added and not handled here.
  // Values outside the enumerators reach the return below.
  switch (*family.kind) {
    case MetricKind::Counter:
      return true;
    case MetricKind::Gauge:
    case MetricKind::Histogram:
    case MetricKind::Summary:
    case MetricKind::Untyped:
      return false;
  }
  return true;
}

// A family without a type matches no kind here; is_counter is what accepts it.
bool is_kind(const MetricFamily& family, MetricKind kind) {
  return family.kind && *family.kind == kind;
}

// A series that holds something other than a plain number, such as histogram data, counts as 0.
double plain_value(const metrics::Series& series) {
  const double* value = std::get_if<double>(&series.value);
  return value != nullptr ? *value : 0.0;
}

// Sorts a copy of the labels, so {b=2, a=1} and {a=1, b=2} give the same key whatever order the
// series carries them in.
MetricKey key_of(const MetricFamily& family, const metrics::Series& series) {
  MetricKey key{family.name, series.labels};
  std::ranges::sort(key.labels);
  return key;
}

// The value of the first label with this name.
std::optional<std::string_view> label(const metrics::Series& series, std::string_view name) {
  // The returned view points into the series and is valid only as long as its labels are.
  for (const LabelPair& pair : series.labels) {
    if (pair.first == name) return pair.second;
  }
  return std::nullopt;
}

// Written so that a NaN difference also becomes 0.
double floored_at_zero(double d) { return d > 0.0 ? d : 0.0; }

void add(std::unordered_map<std::string, double>& map, std::string_view key, double v) {
  // A key seen for the first time starts at 0, so series that differ only in other labels add up.
  map[std::string(key)] += v;
}

// Expects v already net of the baseline. A missing label costs a series its place in the
// breakdown, but totals such as errors and total_cost still count it.
void add_counter(MetricsSnapshot& s, std::string_view family, const metrics::Series& series,
                 double v) {
  if (family == "plovrek_requests_total") {
    s.total_requests += v;
  } else if (family == "plovrek_errors_total") {
    s.errors += v;
    if (auto type = label(series, "error_type")) add(s.errors_by_type, *type, v);
  } else if (family == "plovrek_model_request_errors_total") {
    // Feeds only the breakdown by type; the errors total is left alone.
    if (auto reason = label(series, "reason")) add(s.errors_by_type, *reason, v);
  } else if (family == "plovrek_signal_errors_total") {
    auto signal_type = label(series, "signal_type");
    if (!signal_type) return;
    std::string key(*signal_type);
    key += ':';
    // The key has the form "signal_type:error_type"; without an error type it ends in the colon.
    key += label(series, "error_type").value_or("");
    add(s.errors_by_type, key, v);
  } else if (family == "plovrek_tokens_total") {
    auto model = label(series, "model");
    if (!model) return;
    // The row is created before the token type is checked, so a model with only other token types
    // still appears, with nothing added to its counts.
    auto& row = s.model_tokens[std::string(*model)];
    auto type = label(series, "token_type");
    if (type == "prompt") {
      row.input += v;
    } else if (type == "completion") {
      row.output += v;
    }
  } else if (family == "plovrek_request_cost_dollars_total") {
    s.total_cost += v;
    if (auto model = label(series, "model")) add(s.model_costs, *model, v);
  } else if (family == "plovrek_cost_savings_dollars_total") {
    s.total_savings += v;
  } else if (family == "plovrek_decision_match_total") {
    if (auto decision = label(series, "decision_name")) add(s.triggered_routes, *decision, v);
  } else if (family == "plovrek_model_selection_total") {
    if (auto model = label(series, "model")) add(s.model_selections, *model, v);
  }
}

// Keep this list in step with the branches of add_counter: a family named there but not here is
// skipped before it gets that far. Checking first also spares unread families the key building and
// baseline lookup.
bool is_read_counter(std::string_view name) {
  static constexpr std::string_view kNames[] = {"plovrek_requests_total",
                                                "plovrek_errors_total",
                                                "plovrek_model_request_errors_total",
                                                "plovrek_signal_errors_total",
                                                "plovrek_tokens_total",
                                                "plovrek_request_cost_dollars_total",
                                                "plovrek_cost_savings_dollars_total",
                                                "plovrek_decision_match_total",
                                                "plovrek_model_selection_total"};
  return std::ranges::find(kNames, name) != std::end(kNames);
}

}  // namespace

// The mixing depends on the order of the labels, so equal hashes for the same series rely on
// key_of having sorted them.
std::size_t MetricKeyHash::operator()(const MetricKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.name);
  auto mix = [&h](const std::string& s) {
    h ^= std::hash<std::string>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  for (const auto& [name, value] : key.labels) {
    mix(name);
    mix(value);
  }
  return h;
}

// Takes in every counter family, including those the snapshot doesn't read.
Baseline raw_counters(std::span<const MetricFamily> families) {
  Baseline baseline;
  for (const auto& family : families) {
    if (!is_counter(family)) continue;
    for (const auto& series : family.series) {
      baseline.insert_or_assign(key_of(family, series), plain_value(series));
    }
  }
  return baseline;
}

MetricsSnapshot snapshot_from_families(std::span<const MetricFamily> families,
                                       const Baseline& baseline) {
  MetricsSnapshot s;
  struct Latency {
    double sum = 0.0;
    std::uint64_t count = 0;
  };
  // Sums and counts are collected per model over all series, and the mean is formed only at the
  // end. Series of 3 s over 1 request and 1 s over 3 requests give 4 / 4 = 1 s, which averaging
  // their separate means would not.
  std::unordered_map<std::string, Latency> latencies;

  for (const auto& family : families) {
    if (is_kind(family, MetricKind::Gauge)) {
      if (family.name != "plovrek_active_connections") continue;
      // Assigned, not added: with several series the last one stands.
      for (const auto& series : family.series) s.active_connections = plain_value(series);
    } else if (is_kind(family, MetricKind::Histogram)) {
      if (family.name != "plovrek_model_request_duration_seconds") continue;
      for (const auto& series : family.series) {
        auto model = label(series, "model");
        const auto* data = std::get_if<HistogramData>(&series.value);
        if (!model || data == nullptr) continue;
        Latency& entry = latencies[std::string(*model)];
        entry.sum += data->sum;
        entry.count += data->count;
      }
    } else if (is_counter(family)) {
      if (!is_read_counter(family.name)) continue;
      for (const auto& series : family.series) {
        double v = plain_value(series);
        if (!baseline.empty()) {
          auto it = baseline.find(key_of(family, series));
          // A raw 120 over a baseline of 100 counts as 20. A counter that has fallen below its
          // baseline gives 0, not a negative figure. A series missing from the baseline keeps its
          // full value.
          if (it != baseline.end()) v = floored_at_zero(v - it->second);
        }
        add_counter(s, family.name, series, v);
      }
    }
  }
  for (const auto& [model, entry] : latencies) {
    // A model without observations is left out, which also avoids dividing by zero.
    if (entry.count > 0) s.model_latencies[model] = entry.sum / static_cast<double>(entry.count);
  }
  return s;
}

Baseline gather_raw_counters(const metrics::Registry& registry) {
  return raw_counters(registry.gather());
}

// The snapshot owns its strings, so it doesn't need the gathered families after the call.
MetricsSnapshot gather_snapshot(const metrics::Registry& registry, const Baseline& baseline) {
  return snapshot_from_families(registry.gather(), baseline);
}

}  // namespace plovrek::tui::metrics_reader
