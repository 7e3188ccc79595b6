#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metric.hpp"
#include "metrics/metric_static.hpp"
#include "metrics/metric_table.hpp"

// The process-wide metric statics and the collectors through which every other subsystem updates
// them, made from the rows of metric_table.hpp; the few collectors that do more than one plain
// update are written out below. A static is built on its first access, by init_metrics or by a
// collector, whichever comes first; a failed build is kept for the life of the process and every
// collector call on it warns and does nothing. Collectors never throw.
namespace plovrek::metrics::collectors {

// NOLINTBEGIN(readability-identifier-naming): the statics carry their metric's name.
// Each row's static, e.g. `REQUESTS_TOTAL` of type MetricStatic<CounterVec, 4>, whose call yields
// the build outcome; its builder lives in collectors.cpp.
#define PLOVREK_METRIC_STATIC(STATIC, Handle, name, help, labels, buckets, ...) \
  namespace built {                                                             \
  const MetricOutcome<Handle>& STATIC();                                        \
  }                                                                             \
  inline constexpr auto STATIC =                                                \
      make_static<Handle>(#STATIC, name, help, label_names labels, buckets, &built::STATIC);
PLOVREK_METRIC_TABLE(PLOVREK_METRIC_STATIC)
#undef PLOVREK_METRIC_STATIC
// NOLINTEND(readability-identifier-naming)

// The generated collectors, e.g. `increment_requests_total(method, status_code, endpoint,
// user_id)`.
#define PLOVREK_METRIC_COLLECTOR(STATIC, Handle, name, help, labels, buckets, ...) \
  __VA_OPT__(PLOVREK_METRIC_COLLECTOR_OF(STATIC, __VA_ARGS__))
#define PLOVREK_METRIC_COLLECTOR_OF(STATIC, collector, word) \
  inline constexpr Collector collector{STATIC, word};
PLOVREK_METRIC_TABLE(PLOVREK_METRIC_COLLECTOR)
#undef PLOVREK_METRIC_COLLECTOR_OF
#undef PLOVREK_METRIC_COLLECTOR

// How a catalogue row is built.
enum class MetricShape : std::uint8_t { CounterVec, GaugeVec, HistogramVec, Gauge };

// The outcome of a static without its handle type: the handle, or the build error.
using StaticOutcome = std::expected<const MetricHandle*, const MetricError*>;

// One metric of the catalogue. `access` reaches the row's static, building it if needed.
struct CatalogueRow {
  std::string_view static_name;
  std::string_view name;
  MetricShape shape;
  std::string_view help;
  std::span<const std::string_view> labels;
  std::span<const double> buckets;  // histograms only
  StaticOutcome (*access)();
};

// Every metric of the table, in its order, which is the registration order.
std::span<const CatalogueRow> catalogue();

// The collectors written out: the request counter's reseed, the connection gauge, the build
// info, and those that feed several metrics or check their labels first.

// Adds restored requests as successful chat completions; a count <= 0 does nothing, and a
// failed static stays silent.
void reseed_requests_total(std::string_view user_id, double count) noexcept;
void increment_active_connections() noexcept;
void decrement_active_connections() noexcept;

// Cost: adds the total cost to the cost counter and histogram and the routing cost to the
// routing-cost counter; each metric is checked on its own.
void observe_request_cost(std::string_view model, std::string_view user_id,
                          std::string_view currency, double routing_cost,
                          double total_cost) noexcept;

// Tokens: uncached and cached parts into the counter (all four token types on every call,
// saturating differences), the full prompt and completion counts into the histogram.
void increment_tokens_total(std::string_view model, std::string_view user_id,
                            std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                            std::uint32_t cached_prompt_tokens,
                            std::uint32_t cached_completion_tokens) noexcept;

// Sets the series of this program's version to 1.
void set_build_info() noexcept;

// The provider text comes from upstream answers: it is trimmed of Unicode White_Space, must be
// non-empty and made of [A-Za-z0-9 ._-] only (else a DEBUG event and nothing counted), and is
// cut to 48 bytes.
void increment_model_provider(std::string_view model, std::string_view provider) noexcept;

namespace testing {

// Makes the named statics fail to build: their definitions get a metric name that validation
// refuses. Only effective for statics not yet accessed; for test binaries of their own.
void fail_builds(std::vector<std::string> static_names);

}  // namespace testing

}  // namespace plovrek::metrics::collectors
