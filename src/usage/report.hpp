#pragma once

#include <string_view>

#include "metrics/snapshot.hpp"
#include "usage/db.hpp"
#include "usage/store.hpp"

// Builders of the usage report records from the store, the daily rows and the quota state.
// Money becomes dollars here (micro-dollars / 1e6); counts become doubles. None of them fails.
namespace plovrek::usage {

// The user's lifetime figures; an unknown user gives the empty snapshot and is not created. The
// copy is taken while the user's `users` shard is held for reading.
metrics::snapshot::MetricsSnapshot gather_user_snapshot(const UsageStore& store,
                                                        std::string_view user_id);

// Mean latency only for models with samples; `active_connections` and `model_selections` stay
// empty.
metrics::snapshot::MetricsSnapshot lifetime_snapshot(const UserSnapshot& user);

// Daily rows keep no per-model split or errors: `model_tokens` is {"all": ...} when a token sum
// is not zero, and `errors` is 0.
metrics::snapshot::MetricsSnapshot range_snapshot(const DailyRangeTotals& totals);

// `period` is "daily", "weekly", "monthly" or "total"; `remaining` = max(limit - used, 0); cost in
// dollars.
metrics::snapshot::QuotaReport quota_report(QuotaPeriod period, const QuotaUsage& usage);

}  // namespace plovrek::usage
