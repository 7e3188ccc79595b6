/*
 * Implements the metric handles and the storage behind them. A handle's create validates the
 * options and then builds a core; updates check the number of label values and pass through
 * core_of to that core. Counters, histograms and the plain gauge add to per-thread cells, which
 * keeps updates from contending, and reading sums the cells. Gauge vectors use one shared atomic
 * per series instead. collect turns a core's current values into a MetricFamily for the text
 * writer.
 */
#include "metrics/metric.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <set>

#include "metrics/series_map.hpp"

namespace plovrek::metrics {

namespace {

using detail::MetricCore;
using detail::SeriesMap;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Digits are refused only in first place: "a1" passes, "1a" and "a b" do not.
bool valid_metric_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = is_ascii_alpha(c) || c == '_' || c == ':' || (i > 0 && is_ascii_digit(c));
    if (!ok) return false;
  }
  return true;
}

// Stricter than metric names: no colon, and no leading "__", which Prometheus reserves for
// internal labels.
bool valid_label_name(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = is_ascii_alpha(c) || c == '_' || (i > 0 && is_ascii_digit(c));
    if (!ok) return false;
  }
  return true;
}

// Reports the first problem found, in the order name, help, labels.
std::expected<void, MetricError> validate_common(const MetricOpts& opts) {
  if (!valid_metric_name(opts.name)) {
    return std::unexpected(MetricError{fmt::format("'{}' is not a valid metric name", opts.name)});
  }
  if (opts.help.empty()) return std::unexpected(MetricError{"empty help string"});
  // Holds views into the options, which outlive this function's use of them.
  std::set<std::string_view> seen;
  for (const auto& label : opts.label_names) {
    if (!valid_label_name(label)) {
      return std::unexpected(MetricError{fmt::format("'{}' is not a valid label name", label)});
    }
    if (!seen.insert(label).second) {
      return std::unexpected(MetricError{fmt::format("duplicate label name '{}'", label)});
    }
  }
  return {};
}

// The text writer adds its own "le" label to bucket lines, so a label of that name would appear
// twice there.
std::expected<void, MetricError> validate_buckets(const MetricOpts& opts) {
  if (std::ranges::find(opts.label_names, "le") != opts.label_names.end()) {
    return std::unexpected(MetricError{"'le' is not allowed as a histogram label name"});
  }
  if (opts.buckets.empty()) return std::unexpected(MetricError{"histogram buckets are empty"});
  for (std::size_t i = 0; i < opts.buckets.size(); ++i) {
    // Infinity is refused because the +Inf bucket is implicit. NaN has to go as well, since it has
    // no place in an ordering.
    if (!std::isfinite(opts.buckets[i])) {
      return std::unexpected(MetricError{"histogram bucket bounds must be finite"});
    }
    // observe finds its bucket by binary search and depends on this order; equal bounds would
    // leave a bucket that can never be hit.
    if (i > 0 && !(opts.buckets[i - 1] < opts.buckets[i])) {
      return std::unexpected(MetricError{"histogram buckets must be in strictly increasing order"});
    }
  }
  return {};
}

// Adds by compare-and-swap. A failed exchange loads the value now stored into current, so the next
// try computes a fresh sum and no concurrent addition is lost. Relaxed order is enough because no
// other data is published through the value.
void atomic_add(std::atomic<double>& target, double delta) {
  double current = target.load(std::memory_order_relaxed);
  while (!target.compare_exchange_weak(current, current + delta, std::memory_order_relaxed)) {
  }
}

// Pairs names and values by position, so there must be at least as many values as names. The arity
// check before an update ensures this for stored series.
std::vector<LabelPair> label_pairs(const std::vector<std::string>& names,
                                   const std::vector<std::string>& values) {
  std::vector<LabelPair> pairs;
  pairs.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) pairs.emplace_back(names[i], values[i]);
  return pairs;
}

using detail::CellWord;
using detail::SeriesCells;

// Applies `apply(CellWord* words)` to this thread's cell of the series of `values`, or, on a
// thread that already folded its cells, to the series' retired words.
template <class Apply>
void update_cells(const SeriesMap<SeriesCells>& series, std::size_t words, LabelValues values,
                  Apply&& apply) {
  // The same maker serves both paths below, so a series has the same number of words whichever of
  // them creates it. For one map the word count must not vary between calls.
  auto make = [words] { return std::make_unique<SeriesCells>(words); };
  CellWord* cell = series.picked(values, make, [](const SeriesCells& s) { return s.local_cell(); });
  if (cell != nullptr) {
    apply(cell);
  } else {
    series.series(values, make).update_retired(apply);
  }
}

// Counters: one value word per thread and series, summed when read.
class CounterVecCore final : public MetricCore {
 public:
  using MetricCore::MetricCore;

  void inc_by(LabelValues values, double amount) const {
    update_cells(series_, 1, values, [amount](CellWord* w) { detail::add_value(w[0], amount); });
  }

  // Looks up without creating, so asking for unseen labels gives no value and leaves no new series
  // behind.
  std::optional<double> get(LabelValues values) const {
    const SeriesCells* s = series_.find(values);
    if (s == nullptr) return std::nullopt;
    return s->totals().value;
  }

  MetricFamily collect() const override {
    MetricFamily family{name(), opts().help, kind(), {}};
    for (const auto& [key, s] : series_.sorted()) {
      family.series.push_back(Series{label_pairs(opts().label_names, *key), s->totals().value});
    }
    return family;
  }

 private:
  SeriesMap<SeriesCells> series_;
};

// Gauge vectors: one shared atomic float per series, since a set replaces every thread's part.
class GaugeVecCore final : public MetricCore {
 public:
  using MetricCore::MetricCore;

  // Returns the shared atomic of the series, starting a new one at 0. The picker returns an
  // address and never null, so the result can be dereferenced without the fallback that
  // update_cells needs.
  std::atomic<double>& cell(LabelValues values) const {
    return *series_.picked(
        values, [] { return std::make_unique<std::atomic<double>>(0.0); },
        [](std::atomic<double>& v) { return &v; });
  }
  const std::atomic<double>* find(LabelValues values) const { return series_.find(values); }

  MetricFamily collect() const override {
    MetricFamily family{name(), opts().help, kind(), {}};
    for (const auto& [key, cell] : series_.sorted()) {
      family.series.push_back(
          Series{label_pairs(opts().label_names, *key), cell->load(std::memory_order_relaxed)});
    }
    return family;
  }

 private:
  SeriesMap<std::atomic<double>> series_;
};

// Histograms: per thread and series, a count per bucket (not cumulative; the last is the +Inf
// bucket) and the sum, summed when read.
class HistogramVecCore final : public MetricCore {
 public:
  using MetricCore::MetricCore;

  // With bounds 1, 5 and 10 the value 5 goes to index 1, because bounds are inclusive, and 12 goes
  // to index 3, the +Inf bucket. Only that one bucket is raised; the cumulative counts are formed
  // on reading.
  void observe(LabelValues values, double value) const {
    const auto& bounds = opts().buckets;
    // First bound with value <= bound; a NaN matches no finite bound and lands in +Inf.
    auto it = std::ranges::partition_point(bounds, [value](double b) { return !(value <= b); });
    const auto bucket = static_cast<std::size_t>(it - bounds.begin());
    // The sum follows the counts: three bounds use words 0 to 3 for counts and word 4 for the sum,
    // five words in all. The reading side depends on this layout.
    const std::size_t sum = bounds.size() + 1;
    update_cells(series_, sum + 1, values, [&](CellWord* w) {
      detail::add_count(w[bucket], 1);
      detail::add_value(w[sum], value);
    });
  }

  std::optional<HistogramData> get(LabelValues values) const {
    const SeriesCells* s = series_.find(values);
    if (s == nullptr) return std::nullopt;
    return read(*s);
  }

  MetricFamily collect() const override {
    MetricFamily family{name(), opts().help, kind(), {}};
    for (const auto& [key, s] : series_.sorted()) {
      family.series.push_back(Series{label_pairs(opts().label_names, *key), read(*s)});
    }
    return family;
  }

 private:
  // The count is the sum of the buckets read, so the +Inf bucket always equals it.
  HistogramData read(const SeriesCells& s) const {
    const auto& bounds = opts().buckets;
    // Taken once, so that buckets, count and sum come from the same pass over the cells.
    const SeriesCells::Totals totals = s.totals();
    HistogramData data;
    data.buckets.reserve(bounds.size());
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      // Bucket counts 2, 1, 0 and 1 for three bounds become cumulative 2, 3, 3 and a total of 4.
      cumulative += totals.counts[i];
      data.buckets.push_back({bounds[i], cumulative});
    }
    // The +Inf count goes into the total but gets no bucket entry; the text writer adds that line
    // itself.
    cumulative += totals.counts[bounds.size()];
    data.count = cumulative;
    data.sum = totals.value;
    return data;
  }

  SeriesMap<SeriesCells> series_;
};

// The gauge without labels: one value word per thread, summed when read; a set moves the
// difference into the retired value.
class GaugeCore final : public MetricCore {
 public:
  using MetricCore::MetricCore;

  // A thread that has already folded its cells gets no cell, and its change goes to the retired
  // words instead of being lost.
  void add(double delta) const {
    if (CellWord* cell = value_.local_cell()) {
      detail::add_value(*cell, delta);
    } else {
      value_.update_retired([delta](CellWord* w) { detail::add_value(w[0], delta); });
    }
  }
  void set(double value) const { value_.set_value(value); }
  double get() const { return value_.totals().value; }

  // Reports one series with no labels even if the gauge was never touched.
  MetricFamily collect() const override {
    MetricFamily family{name(), opts().help, kind(), {}};
    family.series.push_back(Series{{}, get()});
    return family;
  }

 private:
  SeriesCells value_{1};
};

// A wrong number of values stops a build with assertions; without them the caller drops the
// update. Storing such a key would later make label_pairs read past its end or leave a value out.
// The get methods do not use this check.
bool arity_matches(const MetricCore& core, LabelValues values) {
  bool ok = values.size() == core.opts().label_names.size();
  assert(ok && "label value count differs from the metric's label names");
  return ok;
}

// The cast is not checked at run time. It holds because each create builds the core type that its
// handle's methods name here.
template <class Core>
const Core& core_of(const std::shared_ptr<const MetricCore>& core) {
  return static_cast<const Core&>(*core);
}

}  // namespace

std::string_view kind_name(MetricKind kind) {
  switch (kind) {
    case MetricKind::Counter:
      return "counter";
    case MetricKind::Gauge:
      return "gauge";
    case MetricKind::Histogram:
      return "histogram";
    case MetricKind::Summary:
      return "summary";
    case MetricKind::Untyped:
      return "untyped";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "untyped";
}

// Options are checked before the core exists, so a core never holds an invalid name or label.
MetricOutcome<CounterVec> CounterVec::create(MetricOpts opts) {
  if (auto ok = validate_common(opts); !ok) return std::unexpected(ok.error());
  return CounterVec(std::make_shared<CounterVecCore>(std::move(opts), MetricKind::Counter));
}

void CounterVec::inc_by(LabelValues values, double amount) const {
  if (!arity_matches(*core_, values)) return;
  core_of<CounterVecCore>(core_).inc_by(values, amount);
}

std::optional<double> CounterVec::get(LabelValues values) const {
  return core_of<CounterVecCore>(core_).get(values);
}

MetricOutcome<GaugeVec> GaugeVec::create(MetricOpts opts) {
  if (auto ok = validate_common(opts); !ok) return std::unexpected(ok.error());
  return GaugeVec(std::make_shared<GaugeVecCore>(std::move(opts), MetricKind::Gauge));
}

// A plain store: with concurrent sets the last one stays.
void GaugeVec::set(LabelValues values, double value) const {
  if (!arity_matches(*core_, values)) return;
  core_of<GaugeVecCore>(core_).cell(values).store(value, std::memory_order_relaxed);
}

// Adds from several threads are all kept. One that races with a set either lands on top of the new
// value or is overwritten by it.
void GaugeVec::add(LabelValues values, double delta) const {
  if (!arity_matches(*core_, values)) return;
  atomic_add(core_of<GaugeVecCore>(core_).cell(values), delta);
}

std::optional<double> GaugeVec::get(LabelValues values) const {
  const auto* cell = core_of<GaugeVecCore>(core_).find(values);
  if (cell == nullptr) return std::nullopt;
  return cell->load(std::memory_order_relaxed);
}

MetricOutcome<HistogramVec> HistogramVec::create(MetricOpts opts) {
  if (auto ok = validate_common(opts); !ok) return std::unexpected(ok.error());
  // Runs after the common checks, so an invalid name is reported before a bucket problem.
  if (auto ok = validate_buckets(opts); !ok) return std::unexpected(ok.error());
  return HistogramVec(std::make_shared<HistogramVecCore>(std::move(opts), MetricKind::Histogram));
}

void HistogramVec::observe(LabelValues values, double value) const {
  if (!arity_matches(*core_, values)) return;
  core_of<HistogramVecCore>(core_).observe(values, value);
}

std::optional<HistogramData> HistogramVec::get(LabelValues values) const {
  return core_of<HistogramVecCore>(core_).get(values);
}

MetricOutcome<Gauge> Gauge::create(MetricOpts opts) {
  if (auto ok = validate_common(opts); !ok) return std::unexpected(ok.error());
  // This gauge has a single value and nowhere to keep label values, so names for them are refused
  // rather than ignored.
  if (!opts.label_names.empty()) {
    return std::unexpected(MetricError{"a gauge without labels takes no label names"});
  }
  return Gauge(std::make_shared<GaugeCore>(std::move(opts), MetricKind::Gauge));
}

void Gauge::set(double value) const { core_of<GaugeCore>(core_).set(value); }

// Touches only the calling thread's part in the usual case, which makes it cheaper under
// contention than a set.
void Gauge::add(double delta) const { core_of<GaugeCore>(core_).add(delta); }

// Sums the parts of the threads, so its cost lies on the reader and not on add.
double Gauge::get() const { return core_of<GaugeCore>(core_).get(); }

}  // namespace plovrek::metrics
