#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metric.hpp"

// The process-wide metric statics and the collector functions through which every other
// subsystem updates them. A static is built on its first access, by init_metrics or by a
// collector, whichever comes first; a failed build is kept for the life of the process and
// every collector call on it warns and does nothing. Collectors never throw.
namespace plovrek::metrics::collectors {

// NOLINTBEGIN(readability-identifier-naming): the statics carry their metric's name.
const MetricOutcome<CounterVec>& REQUESTS_TOTAL();
const MetricOutcome<CounterVec>& ROUTING_DECISIONS_TOTAL();
const MetricOutcome<HistogramVec>& ROUTING_DURATION_SECONDS();
const MetricOutcome<CounterVec>& ERRORS_TOTAL();
const MetricOutcome<Gauge>& ACTIVE_CONNECTIONS();
const MetricOutcome<CounterVec>& REQUEST_COST_DOLLARS_TOTAL();
const MetricOutcome<HistogramVec>& REQUEST_COST_DOLLARS();
const MetricOutcome<CounterVec>& ROUTING_COST_DOLLARS_TOTAL();
const MetricOutcome<CounterVec>& COST_SAVINGS_DOLLARS_TOTAL();
const MetricOutcome<CounterVec>& TOKENS_TOTAL();
const MetricOutcome<HistogramVec>& TOKENS_PER_REQUEST();
const MetricOutcome<HistogramVec>& MODEL_REQUEST_DURATION_SECONDS();
const MetricOutcome<HistogramVec>& MODEL_TPOT_SECONDS();
const MetricOutcome<HistogramVec>& MODEL_TTFT_SECONDS();
const MetricOutcome<CounterVec>& USAGE_ESTIMATED_TOTAL();
const MetricOutcome<CounterVec>& SIGNAL_EXTRACTION_TOTAL();
const MetricOutcome<CounterVec>& SIGNAL_MATCH_TOTAL();
const MetricOutcome<HistogramVec>& SIGNAL_EXTRACTION_DURATION_SECONDS();
const MetricOutcome<CounterVec>& SIGNAL_ERRORS_TOTAL();
const MetricOutcome<HistogramVec>& CLASSIFICATION_CONFIDENCE();
const MetricOutcome<CounterVec>& CLASSIFICATION_TOTAL();
const MetricOutcome<CounterVec>& CLASSIFICATION_DEGRADATIONS_TOTAL();
const MetricOutcome<GaugeVec>& CLASSIFICATION_DEGRADED_MODE();
const MetricOutcome<CounterVec>& CACHE_OPERATIONS_TOTAL();
const MetricOutcome<HistogramVec>& CACHE_OPERATION_DURATION_SECONDS();
const MetricOutcome<GaugeVec>& CACHE_ENTRIES();
const MetricOutcome<CounterVec>& CACHE_PLUGIN_HITS_TOTAL();
const MetricOutcome<CounterVec>& CACHE_PLUGIN_MISSES_TOTAL();
const MetricOutcome<CounterVec>& PLUGIN_EXECUTION_TOTAL();
const MetricOutcome<HistogramVec>& PLUGIN_EXECUTION_DURATION_SECONDS();
const MetricOutcome<CounterVec>& PLUGIN_ERRORS_TOTAL();
const MetricOutcome<CounterVec>& PLUGIN_PII_VIOLATIONS_TOTAL();
const MetricOutcome<CounterVec>& DECISION_EVALUATION_TOTAL();
const MetricOutcome<CounterVec>& DECISION_MATCH_TOTAL();
const MetricOutcome<HistogramVec>& DECISION_CONFIDENCE();
const MetricOutcome<CounterVec>& MODEL_ROUTING_MODIFICATIONS_TOTAL();
const MetricOutcome<CounterVec>& MODEL_PROVIDER_TOTAL();
const MetricOutcome<CounterVec>& MODEL_SELECTION_TOTAL();
const MetricOutcome<CounterVec>& MODEL_REQUEST_ERRORS_TOTAL();
const MetricOutcome<CounterVec>& CONTEXT_LENGTH_RETRIES_TOTAL();
const MetricOutcome<CounterVec>& REASONING_DECISIONS_TOTAL();
const MetricOutcome<CounterVec>& REASONING_EFFORT_USAGE_TOTAL();
const MetricOutcome<CounterVec>& QUOTA_EXCEEDED_TOTAL();
const MetricOutcome<GaugeVec>& BUILD_INFO();
// NOLINTEND(readability-identifier-naming)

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

// The 44 metrics in registration order.
std::span<const CatalogueRow> catalogue();

// Requests: method, status_code, endpoint, user_id.
void increment_requests_total(std::string_view method, std::string_view status_code,
                              std::string_view endpoint, std::string_view user_id) noexcept;
// Adds restored requests as successful chat completions; a count <= 0 does nothing, and a
// failed static stays silent.
void reseed_requests_total(std::string_view user_id, double count) noexcept;
void increment_routing_decisions_total(std::string_view outcome, std::string_view decision_name,
                                       std::string_view user_id) noexcept;
void observe_routing_duration(std::string_view decision_name, std::string_view user_id,
                              double seconds) noexcept;
void increment_errors_total(std::string_view error_type, std::string_view user_id) noexcept;
void increment_active_connections() noexcept;
void decrement_active_connections() noexcept;

// Cost: adds the total cost to the cost counter and histogram and the routing cost to the
// routing-cost counter; each metric is checked on its own.
void observe_request_cost(std::string_view model, std::string_view user_id,
                          std::string_view currency, double routing_cost,
                          double total_cost) noexcept;
void observe_cost_savings(std::string_view decision_name, std::string_view user_id,
                          std::string_view currency, double saved) noexcept;

// Tokens: uncached and cached parts into the counter (all four token types on every call,
// saturating differences), the full prompt and completion counts into the histogram.
void increment_tokens_total(std::string_view model, std::string_view user_id,
                            std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                            std::uint32_t cached_prompt_tokens,
                            std::uint32_t cached_completion_tokens) noexcept;
void observe_model_request_duration(std::string_view model, std::string_view user_id,
                                    double seconds) noexcept;
void observe_model_tpot(std::string_view model, double seconds_per_token) noexcept;
void observe_model_ttft(std::string_view model, double seconds) noexcept;
void increment_usage_estimated(std::string_view model, std::string_view reason) noexcept;

// Signals.
void increment_signal_extraction(std::string_view signal_type, std::string_view signal_name,
                                 std::string_view user_id) noexcept;
void increment_signal_match(std::string_view signal_type, std::string_view signal_name,
                            std::string_view user_id) noexcept;
void observe_signal_duration(std::string_view signal_type, std::string_view user_id,
                             double seconds) noexcept;
void increment_signal_errors(std::string_view signal_type, std::string_view error_type,
                             std::string_view user_id) noexcept;

// Classification.
void observe_classification_confidence(std::string_view category,
                                       std::string_view classification_method,
                                       std::string_view user_id, double confidence) noexcept;
void increment_classification(std::string_view category, std::string_view runner_up,
                              std::string_view user_id) noexcept;
void set_classification_degraded_mode(std::string_view kind, bool active) noexcept;
void increment_classification_degradation(std::string_view kind) noexcept;

// Caches.
void increment_cache_operations(std::string_view backend, std::string_view operation,
                                std::string_view status) noexcept;
void observe_cache_operation_duration(std::string_view backend, std::string_view operation,
                                      double seconds) noexcept;
void set_build_info() noexcept;
void set_cache_entries(std::string_view backend, double entries) noexcept;
void increment_cache_plugin_hits(std::string_view decision_name) noexcept;
void increment_cache_plugin_misses(std::string_view decision_name) noexcept;

// Plugins.
void increment_plugin_execution(std::string_view plugin_type, std::string_view decision_name,
                                std::string_view status, std::string_view user_id) noexcept;
void observe_plugin_execution_duration(std::string_view plugin_type, std::string_view user_id,
                                       double seconds) noexcept;
void increment_plugin_errors(std::string_view plugin_type, std::string_view error_reason,
                             std::string_view user_id) noexcept;
void increment_pii_violations(std::string_view model, std::string_view pii_type,
                              std::string_view user_id) noexcept;

// Decisions and models.
void increment_decision_evaluation(std::string_view user_id) noexcept;
void increment_decision_match(std::string_view decision_name, std::string_view user_id) noexcept;
void observe_decision_confidence(std::string_view decision_name, std::string_view user_id,
                                 double confidence) noexcept;
void increment_model_routing_modification(std::string_view source_model,
                                          std::string_view target_model,
                                          std::string_view user_id) noexcept;
void increment_model_selection(std::string_view algorithm_type, std::string_view model,
                               std::string_view decision_name, std::string_view user_id) noexcept;
// The provider text comes from upstream answers: it is trimmed of Unicode White_Space, must be
// non-empty and made of [A-Za-z0-9 ._-] only (else a DEBUG event and nothing counted), and is
// cut to 48 bytes.
void increment_model_provider(std::string_view model, std::string_view provider) noexcept;
void increment_reasoning_decisions(std::string_view category, std::string_view model,
                                   std::string_view enabled, std::string_view effort,
                                   std::string_view user_id) noexcept;
void increment_model_request_errors(std::string_view model, std::string_view reason,
                                    std::string_view user_id) noexcept;
void increment_context_length_retries(std::string_view model, std::string_view outcome) noexcept;
void increment_reasoning_effort_usage(std::string_view family, std::string_view effort,
                                      std::string_view user_id) noexcept;
void increment_quota_exceeded(std::string_view user_id) noexcept;

namespace testing {

// Makes the named statics fail to build: their definitions get a metric name that validation
// refuses. Only effective for statics not yet accessed; for test binaries of their own.
void fail_builds(std::vector<std::string> static_names);

}  // namespace testing

}  // namespace plovrek::metrics::collectors
