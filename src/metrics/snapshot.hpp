#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// The usage report records: the JSON body of GET /v1/usage and the figures of the dashboard.
// Plain values; every figure is a double, counts included.
namespace plovrek::metrics::snapshot {

struct ModelTokens {
  double input = 0.0;
  double output = 0.0;

  friend bool operator==(const ModelTokens&, const ModelTokens&) = default;
};

struct MetricsSnapshot {
  double total_cost = 0.0;
  double total_savings = 0.0;
  double total_requests = 0.0;
  double active_connections = 0.0;
  double errors = 0.0;
  std::unordered_map<std::string, ModelTokens> model_tokens;
  std::unordered_map<std::string, double> model_costs;
  std::unordered_map<std::string, double> model_latencies;  // mean seconds
  std::unordered_map<std::string, double> model_selections;
  std::unordered_map<std::string, double> triggered_routes;
  std::unordered_map<std::string, double> errors_by_type;

  friend bool operator==(const MetricsSnapshot&, const MetricsSnapshot&) = default;
};

struct QuotaDimension {
  std::optional<double> limit;
  double used = 0.0;
  std::optional<double> remaining;

  friend bool operator==(const QuotaDimension&, const QuotaDimension&) = default;
};

struct QuotaReport {
  std::string period;  // "daily", "weekly", "monthly" or "total"
  QuotaDimension requests;
  QuotaDimension cost;
  QuotaDimension tokens;

  friend bool operator==(const QuotaReport&, const QuotaReport&) = default;
};

struct UsageResponse {
  MetricsSnapshot usage;
  std::optional<QuotaReport> quota;

  friend bool operator==(const UsageResponse&, const UsageResponse&) = default;
};

// Appends the compact JSON form: members in declaration order, `quota` left out when absent,
// absent limits written as null, map entries in the maps' iteration order, figures in the
// shortest round-trip form ("12.0", "1e16"), a non-finite figure as null. Never fails.
void write_usage_response(const UsageResponse& response, std::string& out);
std::string to_json(const UsageResponse& response);

// Decodes one JSON text. Every member of `usage` is required and must have its type; numbers of
// any form are read as doubles; `quota`, `limit` and `remaining` may be absent or null; unknown
// members are skipped; a field given twice is an error. Errors are the JSON reader's texts
// ("missing field `errors`", "duplicate field `usage`", ...) with the position appended.
std::expected<UsageResponse, std::string> parse_usage_response(std::string_view text);

}  // namespace plovrek::metrics::snapshot
