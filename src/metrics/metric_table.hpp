/*
 * Holds histogram bucket bounds and one X-macro with a row per metric; nothing is built here until
 * code that includes it expands the table with its own X. A row has six arguments, or eight when
 * it names a collector and its warning word, so X has to accept both. Label lists sit in
 * parentheses so that their commas do not split them into separate macro arguments. Bucket names
 * are looked up where the table is expanded, so that place must see this namespace. Generated
 * collectors take labels as string views by position: swapping two label names in a row still
 * compiles but changes what existing callers record.
 */
#pragma once

#include <array>

#include "metrics/metric.hpp"

// Every metric of the process, declared once. The statics, their collectors, the catalogue that
// init_metrics registers and the tests all expand this table (see collectors.hpp).
namespace plovrek::metrics::collectors {

// Bounds of REQUEST_COST_DOLLARS, in dollars. The array size must match the number of values: a
// surplus value fails to compile, but a missing one leaves a trailing 0.0, which breaks the
// strictly increasing order HistogramVec::create requires, and updates would then only warn.
// Gathered counts are cumulative, so a cost of 0.003 adds one to the 0.005 bound and to the seven
// above it, and leaves 0.0001, 0.0005 and 0.001 alone. MetricStatic refers to its bounds through a
// span and owns no copy, so they need static storage, which a namespace-scope constant has; inline
// makes it one object across source files.
inline constexpr std::array<double, 11> kCostBuckets = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                                        0.1,    0.5,    1.0,   5.0,   10.0};
// Shared by SIGNAL_EXTRACTION_DURATION_SECONDS and PLUGIN_EXECUTION_DURATION_SECONDS, so an edit
// here changes both histograms at once; give one of them its own array if their ranges must
// differ. Values are in seconds, which makes the range 100 microseconds to 5 seconds: a 3 ms
// evaluation is passed as 0.003 and first counted at 0.005, while passing 3 would place it at 5.0.
// Bounds become the le label of the exported bucket series, so changing them ends some series and
// starts others, and queries that combine data from before and after the change mix two sets of
// bounds.
inline constexpr std::array<double, 10> kLatencyBuckets = {0.0001, 0.0005, 0.001, 0.005, 0.01,
                                                           0.05,   0.1,    0.5,   1.0,   5.0};
// Bounds of TOKENS_PER_REQUEST, in whole tokens and not thousands. A request of 3000 tokens is
// first counted at 5000, so the number of requests above 2000 and up to 5000 is the 5000 count
// minus the 2000 count. Anything over 100000 shows only in the total count and the sum. That
// histogram has token_type among its labels, so each type has its own distribution, and a request
// observed under two types adds one to two series; adding counts across types therefore does not
// give the number of requests. Each label combination exports ten finite buckets plus +Inf, a sum
// and a count, so extra bounds multiply across models and users.
inline constexpr std::array<double, 10> kTokenBuckets = {
    10.0, 50.0, 100.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 50000.0, 100000.0};
// Bounds of MODEL_TPOT_SECONDS, in seconds per token, so smaller is faster and the reciprocal is
// the generation speed: 0.001 is 1000 tokens per second, 0.02 is 50, and 1.0 is one. A response
// that spends 6 seconds on 200 output tokens has 0.03 seconds per token and is first counted at
// 0.05, the bound for 20 tokens per second. An upper bound is inclusive, so exactly 0.02 belongs
// to the 0.02 bucket. The model is this histogram's only label, which leaves no way to split the
// figures by user.
inline constexpr std::array<double, 9> kTpotBuckets = {0.001, 0.005, 0.01, 0.02, 0.05,
                                                       0.1,   0.2,   0.5,  1.0};
// Bounds of MODEL_TTFT_SECONDS, in seconds. They reach much further than kTpotBuckets because this
// is one wait per streamed response and not a cost per token. From 5.0 on, each bound is the sum
// of the two before it (13 + 21 = 34), which keeps the relative width of the slow buckets roughly
// even at about 1.6 times. A wait of 40 seconds is in no finite bucket and raises only the count
// and the sum. When a quantile falls in that open range, Prometheus's histogram_quantile returns
// the highest finite bound, so a reported 34 means 34 or more.
inline constexpr std::array<double, 12> kTtftBuckets = {0.05, 0.1, 0.25, 0.5,  1.0,  2.0,
                                                        3.0,  5.0, 8.0,  13.0, 21.0, 34.0};
// Shared by CLASSIFICATION_CONFIDENCE and DECISION_CONFIDENCE, so both change together. The bounds
// suit scores given as fractions from 0 to 1; a percentage such as 87 would pass every bound and
// be counted only in +Inf. Steps narrow above 0.9 to tell near-certain scores apart: 0.93 is first
// counted at 0.95 and 0.97 at 0.99. A score of exactly 1.0 lies above the last bound, so the
// number of scores over 0.99 is the total count minus the 0.99 count. A score of 0 is in every
// bucket, from 0.1 up.
inline constexpr std::array<double, 11> kConfidenceBuckets = {0.1, 0.2, 0.3, 0.4,  0.5, 0.6,
                                                              0.7, 0.8, 0.9, 0.95, 0.99};
// Bounds of CACHE_OPERATION_DURATION_SECONDS, in seconds, from 10 microseconds to half a second.
// They start ten times lower than kLatencyBuckets, so operations faster than 100 microseconds can
// still be told apart: 30 microseconds is 0.00003 and is first counted at 0.00005. The price is at
// the other end, where an operation of 0.7 seconds raises only the count and the sum, and one that
// hangs for a minute looks the same in the buckets. The histogram is labelled by backend and
// operation, so backends of very different speed share these bounds but not their series. Any new
// bound has to go in at its sorted place.
inline constexpr std::array<double, 10> kCacheBuckets = {0.00001, 0.00005, 0.0001, 0.0005, 0.001,
                                                         0.005,   0.01,    0.05,   0.1,    0.5};

}  // namespace plovrek::metrics::collectors

// One row per metric, in registration order:
//   X(STATIC, Handle, "metric name", "help text", (label names), buckets[, collector, "word"])
// STATIC names the static that holds the metric; Handle is its type (CounterVec, GaugeVec,
// HistogramVec, or Gauge for one gauge without labels); the label names are in the order in which
// collectors pass their values; buckets are a histogram's bounds, {} for the other kinds.
// A row that names a collector gets it generated: a counter's increments by one, or by an amount
// passed after the labels; a gauge vector's sets and a histogram's observes the value passed
// after the labels. "word" ends the warning of a call on a metric that failed to build
// ("... metric not initialized; skipping increment"); "" ends it at "skipping". A row without a
// collector is updated by the collectors written out in collectors.cpp.
// clang-format off
#define PLOVREK_METRIC_TABLE(X)                                                                    \
  X(REQUESTS_TOTAL, CounterVec, "plovrek_requests_total",                                          \
    "Total HTTP requests received",                                                                \
    ("method", "status_code", "endpoint", "user_id"), {},                                          \
    increment_requests_total, "increment")                                                         \
  X(ROUTING_DECISIONS_TOTAL, CounterVec, "plovrek_routing_decisions_total",                        \
    "Routing decision outcomes",                                                                   \
    ("outcome", "decision_name", "user_id"), {},                                                   \
    increment_routing_decisions_total, "increment")                                                \
  X(ROUTING_DURATION_SECONDS, HistogramVec, "plovrek_routing_duration_seconds",                    \
    "Time spent making routing decisions",                                                         \
    ("decision_name", "user_id"), kDefaultBuckets,                                                 \
    observe_routing_duration, "observe")                                                           \
  X(ERRORS_TOTAL, CounterVec, "plovrek_errors_total",                                              \
    "Total errors by type",                                                                        \
    ("error_type", "user_id"), {},                                                                 \
    increment_errors_total, "increment")                                                           \
  X(ACTIVE_CONNECTIONS, Gauge, "plovrek_active_connections",                                       \
    "Current active HTTP connections",                                                             \
    (), {})                                                                                        \
  X(REQUEST_COST_DOLLARS_TOTAL, CounterVec, "plovrek_request_cost_dollars_total",                  \
    "Cumulative request cost in dollars by model",                                                 \
    ("model", "user_id", "currency"), {})                                                          \
  X(REQUEST_COST_DOLLARS, HistogramVec, "plovrek_request_cost_dollars",                            \
    "Per-request cost distribution in dollars",                                                    \
    ("model", "user_id"), kCostBuckets)                                                            \
  X(ROUTING_COST_DOLLARS_TOTAL, CounterVec, "plovrek_routing_cost_dollars_total",                  \
    "Cumulative cost of external routing calls",                                                   \
    ("user_id", "currency"), {})                                                                   \
  X(COST_SAVINGS_DOLLARS_TOTAL, CounterVec, "plovrek_cost_savings_dollars_total",                  \
    "Estimated cost savings from cost-aware routing",                                              \
    ("decision_name", "user_id", "currency"), {},                                                  \
    observe_cost_savings, "")                                                                      \
  X(TOKENS_TOTAL, CounterVec, "plovrek_tokens_total",                                              \
    "Total tokens processed by model and type",                                                    \
    ("model", "user_id", "token_type"), {})                                                        \
  X(TOKENS_PER_REQUEST, HistogramVec, "plovrek_tokens_per_request",                                \
    "Token count distribution per request",                                                        \
    ("model", "user_id", "token_type"), kTokenBuckets)                                             \
  X(MODEL_REQUEST_DURATION_SECONDS, HistogramVec, "plovrek_model_request_duration_seconds",        \
    "End-to-end model call latency in seconds",                                                    \
    ("model", "user_id"), kDefaultBuckets,                                                         \
    observe_model_request_duration, "")                                                            \
  X(MODEL_TPOT_SECONDS, HistogramVec, "plovrek_model_tpot_seconds",                                \
    "Time per output token in seconds",                                                            \
    ("model"), kTpotBuckets,                                                                       \
    observe_model_tpot, "")                                                                        \
  X(MODEL_TTFT_SECONDS, HistogramVec, "plovrek_model_ttft_seconds",                                \
    "Time to first streamed token in seconds",                                                     \
    ("model"), kTtftBuckets,                                                                       \
    observe_model_ttft, "")                                                                        \
  X(USAGE_ESTIMATED_TOTAL, CounterVec, "plovrek_usage_estimated_total",                            \
    "Streamed requests whose token usage was estimated instead of provider-reported",              \
    ("model", "reason"), {},                                                                       \
    increment_usage_estimated, "")                                                                 \
  X(SIGNAL_EXTRACTION_TOTAL, CounterVec, "plovrek_signal_extraction_total",                        \
    "Signal extraction attempts",                                                                  \
    ("signal_type", "signal_name", "user_id"), {},                                                 \
    increment_signal_extraction, "increment")                                                      \
  X(SIGNAL_MATCH_TOTAL, CounterVec, "plovrek_signal_match_total",                                  \
    "Successful signal matches",                                                                   \
    ("signal_type", "signal_name", "user_id"), {},                                                 \
    increment_signal_match, "increment")                                                           \
  X(SIGNAL_EXTRACTION_DURATION_SECONDS, HistogramVec, "plovrek_signal_extraction_duration_seconds",\
    "Per-signal evaluation latency",                                                               \
    ("signal_type", "user_id"), kLatencyBuckets,                                                   \
    observe_signal_duration, "observe")                                                            \
  X(SIGNAL_ERRORS_TOTAL, CounterVec, "plovrek_signal_errors_total",                                \
    "Signal evaluation failures",                                                                  \
    ("signal_type", "error_type", "user_id"), {},                                                  \
    increment_signal_errors, "increment")                                                          \
  X(CLASSIFICATION_CONFIDENCE, HistogramVec, "plovrek_classification_confidence",                  \
    "Classification confidence scores",                                                            \
    ("category", "classification_method", "user_id"), kConfidenceBuckets,                          \
    observe_classification_confidence, "observe")                                                  \
  X(CLASSIFICATION_TOTAL, CounterVec, "plovrek_classification_total",                              \
    "Classification outcomes across all classifier-based evaluators",                              \
    ("category", "runner_up", "user_id"), {},                                                      \
    increment_classification, "increment")                                                         \
  X(CLASSIFICATION_DEGRADATIONS_TOTAL, CounterVec, "plovrek_classification_degradations_total",    \
    "Fallbacks applied by the preference classifier to obtain an answer",                          \
    ("kind"), {},                                                                                  \
    increment_classification_degradation, "increment")                                             \
  X(CLASSIFICATION_DEGRADED_MODE, GaugeVec, "plovrek_classification_degraded_mode",                \
    "1 while the preference classifier suppresses a rejected request capability",                  \
    ("kind"), {},                                                                                  \
    set_classification_degraded_mode, "set")                                                       \
  X(CACHE_OPERATIONS_TOTAL, CounterVec, "plovrek_cache_operations_total",                          \
    "Cache operations by backend, operation, and status",                                          \
    ("backend", "operation", "status"), {},                                                        \
    increment_cache_operations, "increment")                                                       \
  X(CACHE_OPERATION_DURATION_SECONDS, HistogramVec, "plovrek_cache_operation_duration_seconds",    \
    "Cache operation latency",                                                                     \
    ("backend", "operation"), kCacheBuckets,                                                       \
    observe_cache_operation_duration, "observe")                                                   \
  X(CACHE_ENTRIES, GaugeVec, "plovrek_cache_entries",                                              \
    "Current cache entry count by backend",                                                        \
    ("backend"), {},                                                                               \
    set_cache_entries, "set")                                                                      \
  X(CACHE_PLUGIN_HITS_TOTAL, CounterVec, "plovrek_cache_plugin_hits_total",                        \
    "Semantic cache plugin hits by decision name",                                                 \
    ("decision_name"), {},                                                                         \
    increment_cache_plugin_hits, "increment")                                                      \
  X(CACHE_PLUGIN_MISSES_TOTAL, CounterVec, "plovrek_cache_plugin_misses_total",                    \
    "Semantic cache plugin misses by decision name",                                               \
    ("decision_name"), {},                                                                         \
    increment_cache_plugin_misses, "increment")                                                    \
  X(PLUGIN_EXECUTION_TOTAL, CounterVec, "plovrek_plugin_execution_total",                          \
    "Plugin executions by type, decision, status, and user",                                       \
    ("plugin_type", "decision_name", "status", "user_id"), {},                                     \
    increment_plugin_execution, "increment")                                                       \
  X(PLUGIN_EXECUTION_DURATION_SECONDS, HistogramVec, "plovrek_plugin_execution_duration_seconds",  \
    "Plugin execution latency",                                                                    \
    ("plugin_type", "user_id"), kLatencyBuckets,                                                   \
    observe_plugin_execution_duration, "observe")                                                  \
  X(PLUGIN_ERRORS_TOTAL, CounterVec, "plovrek_plugin_errors_total",                                \
    "Plugin execution failures by type and error reason",                                          \
    ("plugin_type", "error_reason", "user_id"), {},                                                \
    increment_plugin_errors, "increment")                                                          \
  X(PLUGIN_PII_VIOLATIONS_TOTAL, CounterVec, "plovrek_pii_violations_total",                       \
    "PII violations detected by model, type, and user",                                            \
    ("model", "pii_type", "user_id"), {},                                                          \
    increment_pii_violations, "increment")                                                         \
  X(DECISION_EVALUATION_TOTAL, CounterVec, "plovrek_decision_evaluation_total",                    \
    "Total routing rule evaluations",                                                              \
    ("user_id"), {},                                                                               \
    increment_decision_evaluation, "increment")                                                    \
  X(DECISION_MATCH_TOTAL, CounterVec, "plovrek_decision_match_total",                              \
    "Total routing rule matches by decision name",                                                 \
    ("decision_name", "user_id"), {},                                                              \
    increment_decision_match, "increment")                                                         \
  X(DECISION_CONFIDENCE, HistogramVec, "plovrek_decision_confidence",                              \
    "Algorithm confidence/score for routing decisions",                                            \
    ("decision_name", "user_id"), kConfidenceBuckets,                                              \
    observe_decision_confidence, "observe")                                                        \
  X(MODEL_ROUTING_MODIFICATIONS_TOTAL, CounterVec, "plovrek_model_routing_modifications_total",    \
    "Total fallback/parallel re-routing events",                                                   \
    ("source_model", "target_model", "user_id"), {},                                               \
    increment_model_routing_modification, "increment")                                             \
  X(MODEL_PROVIDER_TOTAL, CounterVec, "plovrek_model_provider_total",                              \
    "Upstream provider that served each model call",                                               \
    ("model", "provider"), {})                                                                     \
  X(MODEL_SELECTION_TOTAL, CounterVec, "plovrek_model_selection_total",                            \
    "Total algorithm-based model selections",                                                      \
    ("algorithm_type", "model", "decision_name", "user_id"), {},                                   \
    increment_model_selection, "increment")                                                        \
  X(MODEL_REQUEST_ERRORS_TOTAL, CounterVec, "plovrek_model_request_errors_total",                  \
    "Model request errors by model and reason",                                                    \
    ("model", "reason", "user_id"), {},                                                            \
    increment_model_request_errors, "increment")                                                   \
  X(CONTEXT_LENGTH_RETRIES_TOTAL, CounterVec, "plovrek_context_length_retries_total",              \
    "Forced truncate-and-retry attempts after upstream context-length rejections",                 \
    ("model", "outcome"), {},                                                                      \
    increment_context_length_retries, "increment")                                                 \
  X(REASONING_DECISIONS_TOTAL, CounterVec, "plovrek_reasoning_decisions_total",                    \
    "Reasoning decisions by category, model, enabled state, effort level, and user",               \
    ("category", "model", "enabled", "effort", "user_id"), {},                                     \
    increment_reasoning_decisions, "increment")                                                    \
  X(REASONING_EFFORT_USAGE_TOTAL, CounterVec, "plovrek_reasoning_effort_usage_total",              \
    "Reasoning effort distribution by family and effort level",                                    \
    ("family", "effort", "user_id"), {},                                                           \
    increment_reasoning_effort_usage, "increment")                                                 \
  X(QUOTA_EXCEEDED_TOTAL, CounterVec, "plovrek_quota_exceeded_total",                              \
    "Requests rejected for exceeding a per-user quota",                                            \
    ("user_id"), {},                                                                               \
    increment_quota_exceeded, "increment")                                                         \
  X(BUILD_INFO, GaugeVec, "plovrek_build_info",                                                    \
    "Build information for the running binary; the value is always 1",                             \
    ("version"), {})
// clang-format on
