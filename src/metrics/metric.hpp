#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plovrek::metrics {

// Declared type of a gathered family. Only the first three are ever built here; the other two
// exist so that readers of gathered families can tell every Prometheus type apart.
enum class MetricKind : std::uint8_t { Counter, Gauge, Histogram, Summary, Untyped };

std::string_view kind_name(MetricKind kind);  // "counter", "gauge", ...

// A failed metric construction or registration; `message` is its display text.
struct MetricError {
  std::string message;
};

template <class Handle>
using MetricOutcome = std::expected<Handle, MetricError>;

// Label values in the metric's label order, as a short list of views on the caller's stack.
using LabelValues = std::span<const std::string_view>;

using LabelPair = std::pair<std::string, std::string>;

// The gathered state of one histogram series. `buckets` holds cumulative counts per finite
// upper bound in increasing order; the implicit +Inf bucket is `count`.
struct HistogramData {
  struct Bucket {
    double upper_bound;
    std::uint64_t cumulative_count;
  };
  std::vector<Bucket> buckets;
  std::uint64_t count = 0;
  double sum = 0.0;
};

// One series of a gathered family: its label pairs in the metric's label order and either a
// counter or gauge value or a histogram.
struct Series {
  std::vector<LabelPair> labels;
  std::variant<double, HistogramData> value;
};

// One gathered metric family. `kind` is absent only for families that carry no type.
struct MetricFamily {
  std::string name;
  std::string help;
  std::optional<MetricKind> kind;
  std::vector<Series> series;
};

// Definition of a metric; checked when the metric is built.
struct MetricOpts {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  std::vector<double> buckets;  // histograms only
};

// The client's default histogram bounds.
inline constexpr std::array<double, 11> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1.0,  2.5,   5.0,  10.0};

namespace detail {

// Storage of one metric, shared by every copy of its handle and by the registry.
class MetricCore {
 public:
  MetricCore(MetricOpts opts, MetricKind kind) : opts_(std::move(opts)), kind_(kind) {}
  virtual ~MetricCore() = default;
  MetricCore(const MetricCore&) = delete;
  MetricCore& operator=(const MetricCore&) = delete;

  const std::string& name() const { return opts_.name; }
  const MetricOpts& opts() const { return opts_; }
  MetricKind kind() const { return kind_; }

  // The family with every series that exists now, ordered by label values.
  virtual MetricFamily collect() const = 0;

 private:
  MetricOpts opts_;
  MetricKind kind_;
};

}  // namespace detail

// A copyable reference to a metric's shared storage.
class MetricHandle {
 public:
  const std::string& name() const { return core_->name(); }
  MetricKind kind() const { return core_->kind(); }
  std::shared_ptr<const detail::MetricCore> core() const { return core_; }

 protected:
  explicit MetricHandle(std::shared_ptr<const detail::MetricCore> core) : core_(std::move(core)) {}
  std::shared_ptr<const detail::MetricCore> core_;
};

// Counters with one series per distinct list of label values.
class CounterVec : public MetricHandle {
 public:
  static MetricOutcome<CounterVec> create(MetricOpts opts);

  void inc(LabelValues values) const { inc_by(values, 1.0); }
  void inc_by(LabelValues values, double amount) const;
  // The current value of a series, absent when it does not exist yet.
  std::optional<double> get(LabelValues values) const;

 private:
  using MetricHandle::MetricHandle;
};

// Gauges with one series per distinct list of label values.
class GaugeVec : public MetricHandle {
 public:
  static MetricOutcome<GaugeVec> create(MetricOpts opts);

  void set(LabelValues values, double value) const;
  void add(LabelValues values, double delta) const;
  std::optional<double> get(LabelValues values) const;

 private:
  using MetricHandle::MetricHandle;
};

// Histograms with one series per distinct list of label values.
class HistogramVec : public MetricHandle {
 public:
  // The bucket list must be non-empty, finite and strictly increasing; pass kDefaultBuckets
  // for the client's default bounds.
  static MetricOutcome<HistogramVec> create(MetricOpts opts);

  void observe(LabelValues values, double value) const;
  std::optional<HistogramData> get(LabelValues values) const;

 private:
  using MetricHandle::MetricHandle;
};

// One gauge without labels; its single series always exists.
class Gauge : public MetricHandle {
 public:
  static MetricOutcome<Gauge> create(MetricOpts opts);

  void set(double value) const;
  void add(double delta) const;
  double get() const;

 private:
  using MetricHandle::MetricHandle;
};

}  // namespace plovrek::metrics
