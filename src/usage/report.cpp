/*
 * Converts the integer counters of usage accounting into the floating-point records that reports
 * carry. Lifetime figures start from a copy of one user taken under its lock, daily ranges from
 * sums already made, and quota reports from limits paired with the current use. The builders keep
 * no state between calls.
 */
#include "usage/report.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace plovrek::usage {

namespace {

using metrics::snapshot::MetricsSnapshot;
using metrics::snapshot::ModelTokens;
using metrics::snapshot::QuotaDimension;
using metrics::snapshot::QuotaReport;

double dollars(std::int64_t micros) { return static_cast<double>(micros) / 1'000'000.0; }

// Without a limit, remaining stays empty, which keeps "unlimited" apart from "used up". A limit of
// 10 with 12 used gives 0, not -2.
QuotaDimension dimension(std::optional<double> limit, double used) {
  QuotaDimension d{.limit = limit, .used = used, .remaining = std::nullopt};
  if (limit) d.remaining = std::max(*limit - used, 0.0);
  return d;
}

// Keeps an absent limit absent; as 0 it would look to dimension like a limit with nothing
// remaining.
template <class T>
std::optional<double> as_double(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

}  // namespace

MetricsSnapshot gather_user_snapshot(const UsageStore& store, std::string_view user_id) {
  std::optional<UserSnapshot> copy;
  // The callback just copies, so the conversion to doubles happens after the shard and the user's
  // lock are released.
  store.with_user(user_id, [&](UserAccum& accum) { copy = snapshot_user(user_id, accum); });
  if (!copy) return MetricsSnapshot{};
  return lifetime_snapshot(*copy);
}

MetricsSnapshot lifetime_snapshot(const UserSnapshot& user) {
  MetricsSnapshot out;
  out.total_cost = dollars(user.total_cost_micros);
  out.total_savings = dollars(user.total_savings_micros);
  out.total_requests = static_cast<double>(user.total_requests);
  out.errors = static_cast<double>(user.total_errors);
  for (const ModelSnapshot& m : user.models) {
    out.model_tokens.insert_or_assign(m.model, ModelTokens{static_cast<double>(m.input_tokens),
                                                           static_cast<double>(m.output_tokens)});
    out.model_costs.insert_or_assign(m.model, dollars(m.cost_micros));
    // Avoids a division by zero for a model without samples. A sum of 6.0 seconds over 4 samples
    // gives a mean of 1.5.
    if (m.latency_count > 0) {
      out.model_latencies.insert_or_assign(
          m.model, m.latency_sum_seconds / static_cast<double>(m.latency_count));
    }
  }
  for (const auto& [decision, count] : user.route_matches) {
    out.triggered_routes.insert_or_assign(decision, static_cast<double>(count));
  }
  for (const auto& [type, count] : user.errors) {
    out.errors_by_type.insert_or_assign(type, static_cast<double>(count));
  }
  return out;
}

MetricsSnapshot range_snapshot(const DailyRangeTotals& totals) {
  MetricsSnapshot out;
  out.total_cost = dollars(totals.cost_micros);
  out.total_savings = dollars(totals.savings_micros);
  out.total_requests = static_cast<double>(totals.requests);
  if (totals.input_tokens != 0 || totals.output_tokens != 0) {
    out.model_tokens.emplace("all", ModelTokens{static_cast<double>(totals.input_tokens),
                                                static_cast<double>(totals.output_tokens)});
  }
  return out;
}

QuotaReport quota_report(QuotaPeriod period, const QuotaUsage& usage) {
  // Cost limit and cost used both become dollars before they are subtracted: 5'000'000 and
  // 1'250'000 micros leave 3.75.
  return QuotaReport{
      .period = std::string(config::schema::spelling(period)),
      .requests = dimension(as_double(usage.requests_limit), static_cast<double>(usage.requests)),
      .cost = dimension(usage.cost_limit_micros
                            ? std::optional<double>(dollars(*usage.cost_limit_micros))
                            : std::nullopt,
                        dollars(usage.cost_micros)),
      .tokens = dimension(as_double(usage.tokens_limit), static_cast<double>(usage.tokens)),
  };
}

}  // namespace plovrek::usage
