#include "metrics/collectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "utils/log.hpp"
#include "utils/version.hpp"
#include "utils/white_space.hpp"

namespace plovrek::metrics::collectors {

namespace {

namespace log = utils::log;

inline const log::Logger kLog{"plovrek::metrics::collectors"};

// Longest provider label kept, in bytes.
constexpr std::size_t kProviderLabelMax = 48;

constexpr std::array<double, 11> kCostBuckets = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                                 0.1,    0.5,    1.0,   5.0,   10.0};
constexpr std::array<double, 10> kLatencyBuckets = {0.0001, 0.0005, 0.001, 0.005, 0.01,
                                                    0.05,   0.1,    0.5,   1.0,   5.0};
constexpr std::array<double, 10> kTokenBuckets = {10.0,   50.0,   100.0,   500.0,   1000.0,
                                                  2000.0, 5000.0, 10000.0, 50000.0, 100000.0};
constexpr std::array<double, 9> kTpotBuckets = {0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0};
constexpr std::array<double, 12> kTtftBuckets = {0.05, 0.1, 0.25, 0.5,  1.0,  2.0,
                                                 3.0,  5.0, 8.0,  13.0, 21.0, 34.0};
constexpr std::array<double, 11> kConfidenceBuckets = {0.1, 0.2, 0.3, 0.4,  0.5, 0.6,
                                                       0.7, 0.8, 0.9, 0.95, 0.99};
constexpr std::array<double, 10> kCacheBuckets = {0.00001, 0.00005, 0.0001, 0.0005, 0.001,
                                                  0.005,   0.01,    0.05,   0.1,    0.5};

template <auto Static>
StaticOutcome erase() {
  const auto& outcome = Static();
  if (outcome) return &*outcome;
  return std::unexpected(&outcome.error());
}

constexpr std::array<std::string_view, 4> kRequestsTotalLabels = {"method", "status_code",
                                                                  "endpoint", "user_id"};
constexpr std::array<std::string_view, 3> kRoutingDecisionsTotalLabels = {
    "outcome", "decision_name", "user_id"};
constexpr std::array<std::string_view, 2> kRoutingDurationSecondsLabels = {"decision_name",
                                                                           "user_id"};
constexpr std::array<std::string_view, 2> kErrorsTotalLabels = {"error_type", "user_id"};
constexpr std::array<std::string_view, 3> kRequestCostDollarsTotalLabels = {"model", "user_id",
                                                                            "currency"};
constexpr std::array<std::string_view, 2> kRequestCostDollarsLabels = {"model", "user_id"};
constexpr std::array<std::string_view, 2> kRoutingCostDollarsTotalLabels = {"user_id", "currency"};
constexpr std::array<std::string_view, 3> kCostSavingsDollarsTotalLabels = {"decision_name",
                                                                            "user_id", "currency"};
constexpr std::array<std::string_view, 3> kTokensTotalLabels = {"model", "user_id", "token_type"};
constexpr std::array<std::string_view, 3> kTokensPerRequestLabels = {"model", "user_id",
                                                                     "token_type"};
constexpr std::array<std::string_view, 2> kModelRequestDurationSecondsLabels = {"model", "user_id"};
constexpr std::array<std::string_view, 1> kModelTpotSecondsLabels = {"model"};
constexpr std::array<std::string_view, 1> kModelTtftSecondsLabels = {"model"};
constexpr std::array<std::string_view, 2> kUsageEstimatedTotalLabels = {"model", "reason"};
constexpr std::array<std::string_view, 3> kSignalExtractionTotalLabels = {"signal_type",
                                                                          "signal_name", "user_id"};
constexpr std::array<std::string_view, 3> kSignalMatchTotalLabels = {"signal_type", "signal_name",
                                                                     "user_id"};
constexpr std::array<std::string_view, 2> kSignalExtractionDurationSecondsLabels = {"signal_type",
                                                                                    "user_id"};
constexpr std::array<std::string_view, 3> kSignalErrorsTotalLabels = {"signal_type", "error_type",
                                                                      "user_id"};
constexpr std::array<std::string_view, 3> kClassificationConfidenceLabels = {
    "category", "classification_method", "user_id"};
constexpr std::array<std::string_view, 3> kClassificationTotalLabels = {"category", "runner_up",
                                                                        "user_id"};
constexpr std::array<std::string_view, 1> kClassificationDegradationsTotalLabels = {"kind"};
constexpr std::array<std::string_view, 1> kClassificationDegradedModeLabels = {"kind"};
constexpr std::array<std::string_view, 3> kCacheOperationsTotalLabels = {"backend", "operation",
                                                                         "status"};
constexpr std::array<std::string_view, 2> kCacheOperationDurationSecondsLabels = {"backend",
                                                                                  "operation"};
constexpr std::array<std::string_view, 1> kCacheEntriesLabels = {"backend"};
constexpr std::array<std::string_view, 1> kCachePluginHitsTotalLabels = {"decision_name"};
constexpr std::array<std::string_view, 1> kCachePluginMissesTotalLabels = {"decision_name"};
constexpr std::array<std::string_view, 4> kPluginExecutionTotalLabels = {
    "plugin_type", "decision_name", "status", "user_id"};
constexpr std::array<std::string_view, 2> kPluginExecutionDurationSecondsLabels = {"plugin_type",
                                                                                   "user_id"};
constexpr std::array<std::string_view, 3> kPluginErrorsTotalLabels = {"plugin_type", "error_reason",
                                                                      "user_id"};
constexpr std::array<std::string_view, 3> kPluginPiiViolationsTotalLabels = {"model", "pii_type",
                                                                             "user_id"};
constexpr std::array<std::string_view, 1> kDecisionEvaluationTotalLabels = {"user_id"};
constexpr std::array<std::string_view, 2> kDecisionMatchTotalLabels = {"decision_name", "user_id"};
constexpr std::array<std::string_view, 2> kDecisionConfidenceLabels = {"decision_name", "user_id"};
constexpr std::array<std::string_view, 3> kModelRoutingModificationsTotalLabels = {
    "source_model", "target_model", "user_id"};
constexpr std::array<std::string_view, 2> kModelProviderTotalLabels = {"model", "provider"};
constexpr std::array<std::string_view, 4> kModelSelectionTotalLabels = {"algorithm_type", "model",
                                                                        "decision_name", "user_id"};
constexpr std::array<std::string_view, 3> kModelRequestErrorsTotalLabels = {"model", "reason",
                                                                            "user_id"};
constexpr std::array<std::string_view, 2> kContextLengthRetriesTotalLabels = {"model", "outcome"};
constexpr std::array<std::string_view, 5> kReasoningDecisionsTotalLabels = {
    "category", "model", "enabled", "effort", "user_id"};
constexpr std::array<std::string_view, 3> kReasoningEffortUsageTotalLabels = {"family", "effort",
                                                                              "user_id"};
constexpr std::array<std::string_view, 1> kQuotaExceededTotalLabels = {"user_id"};
constexpr std::array<std::string_view, 1> kBuildInfoLabels = {"version"};

constexpr std::array<CatalogueRow, 44> kCatalogue = {{
    {"REQUESTS_TOTAL",
     "plovrek_requests_total",
     MetricShape::CounterVec,
     "Total HTTP requests received",
     kRequestsTotalLabels,
     {},
     &erase<&REQUESTS_TOTAL>},
    {"ROUTING_DECISIONS_TOTAL",
     "plovrek_routing_decisions_total",
     MetricShape::CounterVec,
     "Routing decision outcomes",
     kRoutingDecisionsTotalLabels,
     {},
     &erase<&ROUTING_DECISIONS_TOTAL>},
    {"ROUTING_DURATION_SECONDS", "plovrek_routing_duration_seconds", MetricShape::HistogramVec,
     "Time spent making routing decisions", kRoutingDurationSecondsLabels, kDefaultBuckets,
     &erase<&ROUTING_DURATION_SECONDS>},
    {"ERRORS_TOTAL",
     "plovrek_errors_total",
     MetricShape::CounterVec,
     "Total errors by type",
     kErrorsTotalLabels,
     {},
     &erase<&ERRORS_TOTAL>},
    {"ACTIVE_CONNECTIONS",
     "plovrek_active_connections",
     MetricShape::Gauge,
     "Current active HTTP connections",
     {},
     {},
     &erase<&ACTIVE_CONNECTIONS>},
    {"REQUEST_COST_DOLLARS_TOTAL",
     "plovrek_request_cost_dollars_total",
     MetricShape::CounterVec,
     "Cumulative request cost in dollars by model",
     kRequestCostDollarsTotalLabels,
     {},
     &erase<&REQUEST_COST_DOLLARS_TOTAL>},
    {"REQUEST_COST_DOLLARS", "plovrek_request_cost_dollars", MetricShape::HistogramVec,
     "Per-request cost distribution in dollars", kRequestCostDollarsLabels, kCostBuckets,
     &erase<&REQUEST_COST_DOLLARS>},
    {"ROUTING_COST_DOLLARS_TOTAL",
     "plovrek_routing_cost_dollars_total",
     MetricShape::CounterVec,
     "Cumulative cost of external routing calls",
     kRoutingCostDollarsTotalLabels,
     {},
     &erase<&ROUTING_COST_DOLLARS_TOTAL>},
    {"COST_SAVINGS_DOLLARS_TOTAL",
     "plovrek_cost_savings_dollars_total",
     MetricShape::CounterVec,
     "Estimated cost savings from cost-aware routing",
     kCostSavingsDollarsTotalLabels,
     {},
     &erase<&COST_SAVINGS_DOLLARS_TOTAL>},
    {"TOKENS_TOTAL",
     "plovrek_tokens_total",
     MetricShape::CounterVec,
     "Total tokens processed by model and type",
     kTokensTotalLabels,
     {},
     &erase<&TOKENS_TOTAL>},
    {"TOKENS_PER_REQUEST", "plovrek_tokens_per_request", MetricShape::HistogramVec,
     "Token count distribution per request", kTokensPerRequestLabels, kTokenBuckets,
     &erase<&TOKENS_PER_REQUEST>},
    {"MODEL_REQUEST_DURATION_SECONDS", "plovrek_model_request_duration_seconds",
     MetricShape::HistogramVec, "End-to-end model call latency in seconds",
     kModelRequestDurationSecondsLabels, kDefaultBuckets, &erase<&MODEL_REQUEST_DURATION_SECONDS>},
    {"MODEL_TPOT_SECONDS", "plovrek_model_tpot_seconds", MetricShape::HistogramVec,
     "Time per output token in seconds", kModelTpotSecondsLabels, kTpotBuckets,
     &erase<&MODEL_TPOT_SECONDS>},
    {"MODEL_TTFT_SECONDS", "plovrek_model_ttft_seconds", MetricShape::HistogramVec,
     "Time to first streamed token in seconds", kModelTtftSecondsLabels, kTtftBuckets,
     &erase<&MODEL_TTFT_SECONDS>},
    {"USAGE_ESTIMATED_TOTAL",
     "plovrek_usage_estimated_total",
     MetricShape::CounterVec,
     "Streamed requests whose token usage was estimated instead of provider-reported",
     kUsageEstimatedTotalLabels,
     {},
     &erase<&USAGE_ESTIMATED_TOTAL>},
    {"SIGNAL_EXTRACTION_TOTAL",
     "plovrek_signal_extraction_total",
     MetricShape::CounterVec,
     "Signal extraction attempts",
     kSignalExtractionTotalLabels,
     {},
     &erase<&SIGNAL_EXTRACTION_TOTAL>},
    {"SIGNAL_MATCH_TOTAL",
     "plovrek_signal_match_total",
     MetricShape::CounterVec,
     "Successful signal matches",
     kSignalMatchTotalLabels,
     {},
     &erase<&SIGNAL_MATCH_TOTAL>},
    {"SIGNAL_EXTRACTION_DURATION_SECONDS", "plovrek_signal_extraction_duration_seconds",
     MetricShape::HistogramVec, "Per-signal evaluation latency",
     kSignalExtractionDurationSecondsLabels, kLatencyBuckets,
     &erase<&SIGNAL_EXTRACTION_DURATION_SECONDS>},
    {"SIGNAL_ERRORS_TOTAL",
     "plovrek_signal_errors_total",
     MetricShape::CounterVec,
     "Signal evaluation failures",
     kSignalErrorsTotalLabels,
     {},
     &erase<&SIGNAL_ERRORS_TOTAL>},
    {"CLASSIFICATION_CONFIDENCE", "plovrek_classification_confidence", MetricShape::HistogramVec,
     "Classification confidence scores", kClassificationConfidenceLabels, kConfidenceBuckets,
     &erase<&CLASSIFICATION_CONFIDENCE>},
    {"CLASSIFICATION_TOTAL",
     "plovrek_classification_total",
     MetricShape::CounterVec,
     "Classification outcomes across all classifier-based evaluators",
     kClassificationTotalLabels,
     {},
     &erase<&CLASSIFICATION_TOTAL>},
    {"CLASSIFICATION_DEGRADATIONS_TOTAL",
     "plovrek_classification_degradations_total",
     MetricShape::CounterVec,
     "Fallbacks applied by the preference classifier to obtain an answer",
     kClassificationDegradationsTotalLabels,
     {},
     &erase<&CLASSIFICATION_DEGRADATIONS_TOTAL>},
    {"CLASSIFICATION_DEGRADED_MODE",
     "plovrek_classification_degraded_mode",
     MetricShape::GaugeVec,
     "1 while the preference classifier suppresses a rejected request capability",
     kClassificationDegradedModeLabels,
     {},
     &erase<&CLASSIFICATION_DEGRADED_MODE>},
    {"CACHE_OPERATIONS_TOTAL",
     "plovrek_cache_operations_total",
     MetricShape::CounterVec,
     "Cache operations by backend, operation, and status",
     kCacheOperationsTotalLabels,
     {},
     &erase<&CACHE_OPERATIONS_TOTAL>},
    {"CACHE_OPERATION_DURATION_SECONDS", "plovrek_cache_operation_duration_seconds",
     MetricShape::HistogramVec, "Cache operation latency", kCacheOperationDurationSecondsLabels,
     kCacheBuckets, &erase<&CACHE_OPERATION_DURATION_SECONDS>},
    {"CACHE_ENTRIES",
     "plovrek_cache_entries",
     MetricShape::GaugeVec,
     "Current cache entry count by backend",
     kCacheEntriesLabels,
     {},
     &erase<&CACHE_ENTRIES>},
    {"CACHE_PLUGIN_HITS_TOTAL",
     "plovrek_cache_plugin_hits_total",
     MetricShape::CounterVec,
     "Semantic cache plugin hits by decision name",
     kCachePluginHitsTotalLabels,
     {},
     &erase<&CACHE_PLUGIN_HITS_TOTAL>},
    {"CACHE_PLUGIN_MISSES_TOTAL",
     "plovrek_cache_plugin_misses_total",
     MetricShape::CounterVec,
     "Semantic cache plugin misses by decision name",
     kCachePluginMissesTotalLabels,
     {},
     &erase<&CACHE_PLUGIN_MISSES_TOTAL>},
    {"PLUGIN_EXECUTION_TOTAL",
     "plovrek_plugin_execution_total",
     MetricShape::CounterVec,
     "Plugin executions by type, decision, status, and user",
     kPluginExecutionTotalLabels,
     {},
     &erase<&PLUGIN_EXECUTION_TOTAL>},
    {"PLUGIN_EXECUTION_DURATION_SECONDS", "plovrek_plugin_execution_duration_seconds",
     MetricShape::HistogramVec, "Plugin execution latency", kPluginExecutionDurationSecondsLabels,
     kLatencyBuckets, &erase<&PLUGIN_EXECUTION_DURATION_SECONDS>},
    {"PLUGIN_ERRORS_TOTAL",
     "plovrek_plugin_errors_total",
     MetricShape::CounterVec,
     "Plugin execution failures by type and error reason",
     kPluginErrorsTotalLabels,
     {},
     &erase<&PLUGIN_ERRORS_TOTAL>},
    {"PLUGIN_PII_VIOLATIONS_TOTAL",
     "plovrek_pii_violations_total",
     MetricShape::CounterVec,
     "PII violations detected by model, type, and user",
     kPluginPiiViolationsTotalLabels,
     {},
     &erase<&PLUGIN_PII_VIOLATIONS_TOTAL>},
    {"DECISION_EVALUATION_TOTAL",
     "plovrek_decision_evaluation_total",
     MetricShape::CounterVec,
     "Total routing rule evaluations",
     kDecisionEvaluationTotalLabels,
     {},
     &erase<&DECISION_EVALUATION_TOTAL>},
    {"DECISION_MATCH_TOTAL",
     "plovrek_decision_match_total",
     MetricShape::CounterVec,
     "Total routing rule matches by decision name",
     kDecisionMatchTotalLabels,
     {},
     &erase<&DECISION_MATCH_TOTAL>},
    {"DECISION_CONFIDENCE", "plovrek_decision_confidence", MetricShape::HistogramVec,
     "Algorithm confidence/score for routing decisions", kDecisionConfidenceLabels,
     kConfidenceBuckets, &erase<&DECISION_CONFIDENCE>},
    {"MODEL_ROUTING_MODIFICATIONS_TOTAL",
     "plovrek_model_routing_modifications_total",
     MetricShape::CounterVec,
     "Total fallback/parallel re-routing events",
     kModelRoutingModificationsTotalLabels,
     {},
     &erase<&MODEL_ROUTING_MODIFICATIONS_TOTAL>},
    {"MODEL_PROVIDER_TOTAL",
     "plovrek_model_provider_total",
     MetricShape::CounterVec,
     "Upstream provider that served each model call",
     kModelProviderTotalLabels,
     {},
     &erase<&MODEL_PROVIDER_TOTAL>},
    {"MODEL_SELECTION_TOTAL",
     "plovrek_model_selection_total",
     MetricShape::CounterVec,
     "Total algorithm-based model selections",
     kModelSelectionTotalLabels,
     {},
     &erase<&MODEL_SELECTION_TOTAL>},
    {"MODEL_REQUEST_ERRORS_TOTAL",
     "plovrek_model_request_errors_total",
     MetricShape::CounterVec,
     "Model request errors by model and reason",
     kModelRequestErrorsTotalLabels,
     {},
     &erase<&MODEL_REQUEST_ERRORS_TOTAL>},
    {"CONTEXT_LENGTH_RETRIES_TOTAL",
     "plovrek_context_length_retries_total",
     MetricShape::CounterVec,
     "Forced truncate-and-retry attempts after upstream context-length rejections",
     kContextLengthRetriesTotalLabels,
     {},
     &erase<&CONTEXT_LENGTH_RETRIES_TOTAL>},
    {"REASONING_DECISIONS_TOTAL",
     "plovrek_reasoning_decisions_total",
     MetricShape::CounterVec,
     "Reasoning decisions by category, model, enabled state, effort level, and user",
     kReasoningDecisionsTotalLabels,
     {},
     &erase<&REASONING_DECISIONS_TOTAL>},
    {"REASONING_EFFORT_USAGE_TOTAL",
     "plovrek_reasoning_effort_usage_total",
     MetricShape::CounterVec,
     "Reasoning effort distribution by family and effort level",
     kReasoningEffortUsageTotalLabels,
     {},
     &erase<&REASONING_EFFORT_USAGE_TOTAL>},
    {"QUOTA_EXCEEDED_TOTAL",
     "plovrek_quota_exceeded_total",
     MetricShape::CounterVec,
     "Requests rejected for exceeding a per-user quota",
     kQuotaExceededTotalLabels,
     {},
     &erase<&QUOTA_EXCEEDED_TOTAL>},
    {"BUILD_INFO",
     "plovrek_build_info",
     MetricShape::GaugeVec,
     "Build information for the running binary; the value is always 1",
     kBuildInfoLabels,
     {},
     &erase<&BUILD_INFO>},
}};

std::mutex g_fail_mutex;
std::vector<std::string> g_fail_builds;

bool build_should_fail(std::string_view static_name) {
  std::lock_guard lock(g_fail_mutex);
  return std::ranges::find(g_fail_builds, static_name) != g_fail_builds.end();
}

template <class Handle>
MetricOutcome<Handle> build(std::string_view static_name) {
  const auto* row = std::ranges::find(kCatalogue, static_name, &CatalogueRow::static_name);
  MetricOpts opts;
  opts.name = row->name;
  opts.help = row->help;
  opts.label_names.assign(row->labels.begin(), row->labels.end());
  opts.buckets.assign(row->buckets.begin(), row->buckets.end());
  if (build_should_fail(static_name)) opts.name.insert(0, "invalid name ");
  return Handle::create(std::move(opts));
}

// The warning of a collector whose static failed to build; `word` may be empty.
void warn_unbuilt(std::string_view static_name, std::string_view word, const MetricError& error) {
  if (!kLog.enabled(log::Level::Warn)) return;
  std::string message =
      word.empty() ? fmt::format("{} metric not initialized; skipping", static_name)
                   : fmt::format("{} metric not initialized; skipping {}", static_name, word);
  kLog.warn(std::move(message), {{"error", error.message}});
}

// Runs `update` on the built metric, or warns that the static failed.
template <class Handle, class Update>
void with_metric(const MetricOutcome<Handle>& outcome, std::string_view static_name,
                 std::string_view word, Update&& update) {
  if (outcome) {
    update(*outcome);
  } else {
    warn_unbuilt(static_name, word, outcome.error());
  }
}

template <class... Views>
auto labels(Views... views) {
  return std::array<std::string_view, sizeof...(Views)>{std::string_view(views)...};
}

bool allowed_provider_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

std::span<const CatalogueRow> catalogue() { return kCatalogue; }

const MetricOutcome<CounterVec>& REQUESTS_TOTAL() {
  static const auto outcome = build<CounterVec>("REQUESTS_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& ROUTING_DECISIONS_TOTAL() {
  static const auto outcome = build<CounterVec>("ROUTING_DECISIONS_TOTAL");
  return outcome;
}

const MetricOutcome<HistogramVec>& ROUTING_DURATION_SECONDS() {
  static const auto outcome = build<HistogramVec>("ROUTING_DURATION_SECONDS");
  return outcome;
}

const MetricOutcome<CounterVec>& ERRORS_TOTAL() {
  static const auto outcome = build<CounterVec>("ERRORS_TOTAL");
  return outcome;
}

const MetricOutcome<Gauge>& ACTIVE_CONNECTIONS() {
  static const auto outcome = build<Gauge>("ACTIVE_CONNECTIONS");
  return outcome;
}

const MetricOutcome<CounterVec>& REQUEST_COST_DOLLARS_TOTAL() {
  static const auto outcome = build<CounterVec>("REQUEST_COST_DOLLARS_TOTAL");
  return outcome;
}

const MetricOutcome<HistogramVec>& REQUEST_COST_DOLLARS() {
  static const auto outcome = build<HistogramVec>("REQUEST_COST_DOLLARS");
  return outcome;
}

const MetricOutcome<CounterVec>& ROUTING_COST_DOLLARS_TOTAL() {
  static const auto outcome = build<CounterVec>("ROUTING_COST_DOLLARS_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& COST_SAVINGS_DOLLARS_TOTAL() {
  static const auto outcome = build<CounterVec>("COST_SAVINGS_DOLLARS_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& TOKENS_TOTAL() {
  static const auto outcome = build<CounterVec>("TOKENS_TOTAL");
  return outcome;
}

const MetricOutcome<HistogramVec>& TOKENS_PER_REQUEST() {
  static const auto outcome = build<HistogramVec>("TOKENS_PER_REQUEST");
  return outcome;
}

const MetricOutcome<HistogramVec>& MODEL_REQUEST_DURATION_SECONDS() {
  static const auto outcome = build<HistogramVec>("MODEL_REQUEST_DURATION_SECONDS");
  return outcome;
}

const MetricOutcome<HistogramVec>& MODEL_TPOT_SECONDS() {
  static const auto outcome = build<HistogramVec>("MODEL_TPOT_SECONDS");
  return outcome;
}

const MetricOutcome<HistogramVec>& MODEL_TTFT_SECONDS() {
  static const auto outcome = build<HistogramVec>("MODEL_TTFT_SECONDS");
  return outcome;
}

const MetricOutcome<CounterVec>& USAGE_ESTIMATED_TOTAL() {
  static const auto outcome = build<CounterVec>("USAGE_ESTIMATED_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& SIGNAL_EXTRACTION_TOTAL() {
  static const auto outcome = build<CounterVec>("SIGNAL_EXTRACTION_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& SIGNAL_MATCH_TOTAL() {
  static const auto outcome = build<CounterVec>("SIGNAL_MATCH_TOTAL");
  return outcome;
}

const MetricOutcome<HistogramVec>& SIGNAL_EXTRACTION_DURATION_SECONDS() {
  static const auto outcome = build<HistogramVec>("SIGNAL_EXTRACTION_DURATION_SECONDS");
  return outcome;
}

const MetricOutcome<CounterVec>& SIGNAL_ERRORS_TOTAL() {
  static const auto outcome = build<CounterVec>("SIGNAL_ERRORS_TOTAL");
  return outcome;
}

const MetricOutcome<HistogramVec>& CLASSIFICATION_CONFIDENCE() {
  static const auto outcome = build<HistogramVec>("CLASSIFICATION_CONFIDENCE");
  return outcome;
}

const MetricOutcome<CounterVec>& CLASSIFICATION_TOTAL() {
  static const auto outcome = build<CounterVec>("CLASSIFICATION_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& CLASSIFICATION_DEGRADATIONS_TOTAL() {
  static const auto outcome = build<CounterVec>("CLASSIFICATION_DEGRADATIONS_TOTAL");
  return outcome;
}

const MetricOutcome<GaugeVec>& CLASSIFICATION_DEGRADED_MODE() {
  static const auto outcome = build<GaugeVec>("CLASSIFICATION_DEGRADED_MODE");
  return outcome;
}

const MetricOutcome<CounterVec>& CACHE_OPERATIONS_TOTAL() {
  static const auto outcome = build<CounterVec>("CACHE_OPERATIONS_TOTAL");
  return outcome;
}

const MetricOutcome<HistogramVec>& CACHE_OPERATION_DURATION_SECONDS() {
  static const auto outcome = build<HistogramVec>("CACHE_OPERATION_DURATION_SECONDS");
  return outcome;
}

const MetricOutcome<GaugeVec>& CACHE_ENTRIES() {
  static const auto outcome = build<GaugeVec>("CACHE_ENTRIES");
  return outcome;
}

const MetricOutcome<CounterVec>& CACHE_PLUGIN_HITS_TOTAL() {
  static const auto outcome = build<CounterVec>("CACHE_PLUGIN_HITS_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& CACHE_PLUGIN_MISSES_TOTAL() {
  static const auto outcome = build<CounterVec>("CACHE_PLUGIN_MISSES_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& PLUGIN_EXECUTION_TOTAL() {
  static const auto outcome = build<CounterVec>("PLUGIN_EXECUTION_TOTAL");
  return outcome;
}

const MetricOutcome<HistogramVec>& PLUGIN_EXECUTION_DURATION_SECONDS() {
  static const auto outcome = build<HistogramVec>("PLUGIN_EXECUTION_DURATION_SECONDS");
  return outcome;
}

const MetricOutcome<CounterVec>& PLUGIN_ERRORS_TOTAL() {
  static const auto outcome = build<CounterVec>("PLUGIN_ERRORS_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& PLUGIN_PII_VIOLATIONS_TOTAL() {
  static const auto outcome = build<CounterVec>("PLUGIN_PII_VIOLATIONS_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& DECISION_EVALUATION_TOTAL() {
  static const auto outcome = build<CounterVec>("DECISION_EVALUATION_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& DECISION_MATCH_TOTAL() {
  static const auto outcome = build<CounterVec>("DECISION_MATCH_TOTAL");
  return outcome;
}

const MetricOutcome<HistogramVec>& DECISION_CONFIDENCE() {
  static const auto outcome = build<HistogramVec>("DECISION_CONFIDENCE");
  return outcome;
}

const MetricOutcome<CounterVec>& MODEL_ROUTING_MODIFICATIONS_TOTAL() {
  static const auto outcome = build<CounterVec>("MODEL_ROUTING_MODIFICATIONS_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& MODEL_PROVIDER_TOTAL() {
  static const auto outcome = build<CounterVec>("MODEL_PROVIDER_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& MODEL_SELECTION_TOTAL() {
  static const auto outcome = build<CounterVec>("MODEL_SELECTION_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& MODEL_REQUEST_ERRORS_TOTAL() {
  static const auto outcome = build<CounterVec>("MODEL_REQUEST_ERRORS_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& CONTEXT_LENGTH_RETRIES_TOTAL() {
  static const auto outcome = build<CounterVec>("CONTEXT_LENGTH_RETRIES_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& REASONING_DECISIONS_TOTAL() {
  static const auto outcome = build<CounterVec>("REASONING_DECISIONS_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& REASONING_EFFORT_USAGE_TOTAL() {
  static const auto outcome = build<CounterVec>("REASONING_EFFORT_USAGE_TOTAL");
  return outcome;
}

const MetricOutcome<CounterVec>& QUOTA_EXCEEDED_TOTAL() {
  static const auto outcome = build<CounterVec>("QUOTA_EXCEEDED_TOTAL");
  return outcome;
}

const MetricOutcome<GaugeVec>& BUILD_INFO() {
  static const auto outcome = build<GaugeVec>("BUILD_INFO");
  return outcome;
}

void increment_requests_total(std::string_view method, std::string_view status_code,
                              std::string_view endpoint, std::string_view user_id) noexcept {
  with_metric(REQUESTS_TOTAL(), "REQUESTS_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(method, status_code, endpoint, user_id)); });
}

void reseed_requests_total(std::string_view user_id, double count) noexcept {
  // Also refuses NaN.
  if (!(count > 0.0)) return;
  const auto& metric = REQUESTS_TOTAL();
  if (!metric) return;
  metric->inc_by(labels("POST", "200", "/v1/chat/completions", user_id), count);
}

void increment_routing_decisions_total(std::string_view outcome, std::string_view decision_name,
                                       std::string_view user_id) noexcept {
  with_metric(ROUTING_DECISIONS_TOTAL(), "ROUTING_DECISIONS_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(outcome, decision_name, user_id)); });
}

void observe_routing_duration(std::string_view decision_name, std::string_view user_id,
                              double seconds) noexcept {
  with_metric(ROUTING_DURATION_SECONDS(), "ROUTING_DURATION_SECONDS", "observe",
              [&](const HistogramVec& m) { m.observe(labels(decision_name, user_id), seconds); });
}

void increment_errors_total(std::string_view error_type, std::string_view user_id) noexcept {
  with_metric(ERRORS_TOTAL(), "ERRORS_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(error_type, user_id)); });
}

void increment_active_connections() noexcept {
  with_metric(ACTIVE_CONNECTIONS(), "ACTIVE_CONNECTIONS", "increment",
              [](const Gauge& m) { m.add(1.0); });
}

void decrement_active_connections() noexcept {
  with_metric(ACTIVE_CONNECTIONS(), "ACTIVE_CONNECTIONS", "decrement",
              [](const Gauge& m) { m.add(-1.0); });
}

void observe_request_cost(std::string_view model, std::string_view user_id,
                          std::string_view currency, double routing_cost,
                          double total_cost) noexcept {
  with_metric(REQUEST_COST_DOLLARS_TOTAL(), "REQUEST_COST_DOLLARS_TOTAL", "",
              [&](const CounterVec& m) { m.inc_by(labels(model, user_id, currency), total_cost); });
  with_metric(REQUEST_COST_DOLLARS(), "REQUEST_COST_DOLLARS", "",
              [&](const HistogramVec& m) { m.observe(labels(model, user_id), total_cost); });
  with_metric(ROUTING_COST_DOLLARS_TOTAL(), "ROUTING_COST_DOLLARS_TOTAL", "",
              [&](const CounterVec& m) { m.inc_by(labels(user_id, currency), routing_cost); });
}

void observe_cost_savings(std::string_view decision_name, std::string_view user_id,
                          std::string_view currency, double saved) noexcept {
  with_metric(
      COST_SAVINGS_DOLLARS_TOTAL(), "COST_SAVINGS_DOLLARS_TOTAL", "",
      [&](const CounterVec& m) { m.inc_by(labels(decision_name, user_id, currency), saved); });
}

void increment_tokens_total(std::string_view model, std::string_view user_id,
                            std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                            std::uint32_t cached_prompt_tokens,
                            std::uint32_t cached_completion_tokens) noexcept {
  auto saturating = [](std::uint32_t total, std::uint32_t cached) {
    return static_cast<double>(total > cached ? total - cached : 0);
  };
  with_metric(TOKENS_TOTAL(), "TOKENS_TOTAL", "", [&](const CounterVec& m) {
    m.inc_by(labels(model, user_id, "prompt"), saturating(prompt_tokens, cached_prompt_tokens));
    m.inc_by(labels(model, user_id, "completion"),
             saturating(completion_tokens, cached_completion_tokens));
    m.inc_by(labels(model, user_id, "cached_prompt"), static_cast<double>(cached_prompt_tokens));
    m.inc_by(labels(model, user_id, "cached_completion"),
             static_cast<double>(cached_completion_tokens));
  });
  with_metric(TOKENS_PER_REQUEST(), "TOKENS_PER_REQUEST", "", [&](const HistogramVec& m) {
    m.observe(labels(model, user_id, "prompt"), static_cast<double>(prompt_tokens));
    m.observe(labels(model, user_id, "completion"), static_cast<double>(completion_tokens));
  });
}

void observe_model_request_duration(std::string_view model, std::string_view user_id,
                                    double seconds) noexcept {
  with_metric(MODEL_REQUEST_DURATION_SECONDS(), "MODEL_REQUEST_DURATION_SECONDS", "",
              [&](const HistogramVec& m) { m.observe(labels(model, user_id), seconds); });
}

void observe_model_tpot(std::string_view model, double seconds_per_token) noexcept {
  with_metric(MODEL_TPOT_SECONDS(), "MODEL_TPOT_SECONDS", "",
              [&](const HistogramVec& m) { m.observe(labels(model), seconds_per_token); });
}

void observe_model_ttft(std::string_view model, double seconds) noexcept {
  with_metric(MODEL_TTFT_SECONDS(), "MODEL_TTFT_SECONDS", "",
              [&](const HistogramVec& m) { m.observe(labels(model), seconds); });
}

void increment_usage_estimated(std::string_view model, std::string_view reason) noexcept {
  with_metric(USAGE_ESTIMATED_TOTAL(), "USAGE_ESTIMATED_TOTAL", "",
              [&](const CounterVec& m) { m.inc(labels(model, reason)); });
}

void increment_signal_extraction(std::string_view signal_type, std::string_view signal_name,
                                 std::string_view user_id) noexcept {
  with_metric(SIGNAL_EXTRACTION_TOTAL(), "SIGNAL_EXTRACTION_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(signal_type, signal_name, user_id)); });
}

void increment_signal_match(std::string_view signal_type, std::string_view signal_name,
                            std::string_view user_id) noexcept {
  with_metric(SIGNAL_MATCH_TOTAL(), "SIGNAL_MATCH_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(signal_type, signal_name, user_id)); });
}

void observe_signal_duration(std::string_view signal_type, std::string_view user_id,
                             double seconds) noexcept {
  with_metric(SIGNAL_EXTRACTION_DURATION_SECONDS(), "SIGNAL_EXTRACTION_DURATION_SECONDS", "observe",
              [&](const HistogramVec& m) { m.observe(labels(signal_type, user_id), seconds); });
}

void increment_signal_errors(std::string_view signal_type, std::string_view error_type,
                             std::string_view user_id) noexcept {
  with_metric(SIGNAL_ERRORS_TOTAL(), "SIGNAL_ERRORS_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(signal_type, error_type, user_id)); });
}

void observe_classification_confidence(std::string_view category,
                                       std::string_view classification_method,
                                       std::string_view user_id, double confidence) noexcept {
  with_metric(CLASSIFICATION_CONFIDENCE(), "CLASSIFICATION_CONFIDENCE", "observe",
              [&](const HistogramVec& m) {
                m.observe(labels(category, classification_method, user_id), confidence);
              });
}

void increment_classification(std::string_view category, std::string_view runner_up,
                              std::string_view user_id) noexcept {
  with_metric(CLASSIFICATION_TOTAL(), "CLASSIFICATION_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(category, runner_up, user_id)); });
}

void set_classification_degraded_mode(std::string_view kind, bool active) noexcept {
  with_metric(CLASSIFICATION_DEGRADED_MODE(), "CLASSIFICATION_DEGRADED_MODE", "set",
              [&](const GaugeVec& m) { m.set(labels(kind), active ? 1.0 : 0.0); });
}

void increment_classification_degradation(std::string_view kind) noexcept {
  with_metric(CLASSIFICATION_DEGRADATIONS_TOTAL(), "CLASSIFICATION_DEGRADATIONS_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(kind)); });
}

void increment_cache_operations(std::string_view backend, std::string_view operation,
                                std::string_view status) noexcept {
  with_metric(CACHE_OPERATIONS_TOTAL(), "CACHE_OPERATIONS_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(backend, operation, status)); });
}

void observe_cache_operation_duration(std::string_view backend, std::string_view operation,
                                      double seconds) noexcept {
  with_metric(CACHE_OPERATION_DURATION_SECONDS(), "CACHE_OPERATION_DURATION_SECONDS", "observe",
              [&](const HistogramVec& m) { m.observe(labels(backend, operation), seconds); });
}

void set_build_info() noexcept {
  with_metric(BUILD_INFO(), "BUILD_INFO", "set",
              [](const GaugeVec& m) { m.set(labels(utils::kVersion), 1.0); });
}

void set_cache_entries(std::string_view backend, double entries) noexcept {
  with_metric(CACHE_ENTRIES(), "CACHE_ENTRIES", "set",
              [&](const GaugeVec& m) { m.set(labels(backend), entries); });
}

void increment_cache_plugin_hits(std::string_view decision_name) noexcept {
  with_metric(CACHE_PLUGIN_HITS_TOTAL(), "CACHE_PLUGIN_HITS_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(decision_name)); });
}

void increment_cache_plugin_misses(std::string_view decision_name) noexcept {
  with_metric(CACHE_PLUGIN_MISSES_TOTAL(), "CACHE_PLUGIN_MISSES_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(decision_name)); });
}

void increment_plugin_execution(std::string_view plugin_type, std::string_view decision_name,
                                std::string_view status, std::string_view user_id) noexcept {
  with_metric(
      PLUGIN_EXECUTION_TOTAL(), "PLUGIN_EXECUTION_TOTAL", "increment",
      [&](const CounterVec& m) { m.inc(labels(plugin_type, decision_name, status, user_id)); });
}

void observe_plugin_execution_duration(std::string_view plugin_type, std::string_view user_id,
                                       double seconds) noexcept {
  with_metric(PLUGIN_EXECUTION_DURATION_SECONDS(), "PLUGIN_EXECUTION_DURATION_SECONDS", "observe",
              [&](const HistogramVec& m) { m.observe(labels(plugin_type, user_id), seconds); });
}

void increment_plugin_errors(std::string_view plugin_type, std::string_view error_reason,
                             std::string_view user_id) noexcept {
  with_metric(PLUGIN_ERRORS_TOTAL(), "PLUGIN_ERRORS_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(plugin_type, error_reason, user_id)); });
}

void increment_pii_violations(std::string_view model, std::string_view pii_type,
                              std::string_view user_id) noexcept {
  with_metric(PLUGIN_PII_VIOLATIONS_TOTAL(), "PLUGIN_PII_VIOLATIONS_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(model, pii_type, user_id)); });
}

void increment_decision_evaluation(std::string_view user_id) noexcept {
  with_metric(DECISION_EVALUATION_TOTAL(), "DECISION_EVALUATION_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(user_id)); });
}

void increment_decision_match(std::string_view decision_name, std::string_view user_id) noexcept {
  with_metric(DECISION_MATCH_TOTAL(), "DECISION_MATCH_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(decision_name, user_id)); });
}

void observe_decision_confidence(std::string_view decision_name, std::string_view user_id,
                                 double confidence) noexcept {
  with_metric(DECISION_CONFIDENCE(), "DECISION_CONFIDENCE", "observe", [&](const HistogramVec& m) {
    m.observe(labels(decision_name, user_id), confidence);
  });
}

void increment_model_routing_modification(std::string_view source_model,
                                          std::string_view target_model,
                                          std::string_view user_id) noexcept {
  with_metric(MODEL_ROUTING_MODIFICATIONS_TOTAL(), "MODEL_ROUTING_MODIFICATIONS_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(source_model, target_model, user_id)); });
}

void increment_model_selection(std::string_view algorithm_type, std::string_view model,
                               std::string_view decision_name, std::string_view user_id) noexcept {
  with_metric(
      MODEL_SELECTION_TOTAL(), "MODEL_SELECTION_TOTAL", "increment",
      [&](const CounterVec& m) { m.inc(labels(algorithm_type, model, decision_name, user_id)); });
}

void increment_model_provider(std::string_view model, std::string_view provider) noexcept {
  // The provider text comes from upstream answers, so it is bounded before it can become a
  // label; this happens before the static is touched.
  std::string_view trimmed = utils::trim_white_space(provider);
  if (trimmed.empty() || !std::ranges::all_of(trimmed, allowed_provider_byte)) {
    kLog.debug("upstream provider label rejected as out of bounds; skipping increment",
               {{"model", std::string(model)}});
    return;
  }
  std::string_view label = trimmed.substr(0, kProviderLabelMax);
  with_metric(MODEL_PROVIDER_TOTAL(), "MODEL_PROVIDER_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(model, label)); });
}

void increment_reasoning_decisions(std::string_view category, std::string_view model,
                                   std::string_view enabled, std::string_view effort,
                                   std::string_view user_id) noexcept {
  with_metric(
      REASONING_DECISIONS_TOTAL(), "REASONING_DECISIONS_TOTAL", "increment",
      [&](const CounterVec& m) { m.inc(labels(category, model, enabled, effort, user_id)); });
}

void increment_model_request_errors(std::string_view model, std::string_view reason,
                                    std::string_view user_id) noexcept {
  with_metric(MODEL_REQUEST_ERRORS_TOTAL(), "MODEL_REQUEST_ERRORS_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(model, reason, user_id)); });
}

void increment_context_length_retries(std::string_view model, std::string_view outcome) noexcept {
  with_metric(CONTEXT_LENGTH_RETRIES_TOTAL(), "CONTEXT_LENGTH_RETRIES_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(model, outcome)); });
}

void increment_reasoning_effort_usage(std::string_view family, std::string_view effort,
                                      std::string_view user_id) noexcept {
  with_metric(REASONING_EFFORT_USAGE_TOTAL(), "REASONING_EFFORT_USAGE_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(family, effort, user_id)); });
}

void increment_quota_exceeded(std::string_view user_id) noexcept {
  with_metric(QUOTA_EXCEEDED_TOTAL(), "QUOTA_EXCEEDED_TOTAL", "increment",
              [&](const CounterVec& m) { m.inc(labels(user_id)); });
}

namespace testing {

void fail_builds(std::vector<std::string> static_names) {
  std::lock_guard lock(g_fail_mutex);
  g_fail_builds = std::move(static_names);
}

}  // namespace testing

}  // namespace plovrek::metrics::collectors
