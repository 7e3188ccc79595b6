#include "usage/restore.hpp"

#include <array>
#include <string_view>

#include "metrics/collectors.hpp"

namespace plovrek::usage {

namespace {

namespace collectors = metrics::collectors;

// Adds to one series of a counter family; a family that failed to build is skipped.
template <std::size_t N>
void add(const metrics::MetricOutcome<metrics::CounterVec>& family,
         const std::array<std::string_view, N>& labels, double amount) {
  if (family) family->inc_by(labels, amount);
}

void reseed_metrics(const UserSnapshot& user) {
  const std::string_view id = user.user_id;
  collectors::reseed_requests_total(id, static_cast<double>(user.total_requests));
  for (const auto& [type, count] : user.errors) {
    if (count != 0) {
      add(collectors::ERRORS_TOTAL(), std::array<std::string_view, 2>{type, id},
          static_cast<double>(count));
    }
  }
  for (const ModelSnapshot& m : user.models) {
    const double dollars = static_cast<double>(m.cost_micros) / 1'000'000.0;
    if (dollars > 0) {
      add(collectors::REQUEST_COST_DOLLARS_TOTAL(),
          std::array<std::string_view, 3>{m.model, id, "USD"}, dollars);
    }
    if (m.input_tokens != 0) {
      add(collectors::TOKENS_TOTAL(), std::array<std::string_view, 3>{m.model, id, "prompt"},
          static_cast<double>(m.input_tokens));
    }
    if (m.output_tokens != 0) {
      add(collectors::TOKENS_TOTAL(), std::array<std::string_view, 3>{m.model, id, "completion"},
          static_cast<double>(m.output_tokens));
    }
  }
  for (const auto& [decision, micros] : user.route_savings) {
    const double dollars = static_cast<double>(micros) / 1'000'000.0;
    if (dollars > 0) {
      add(collectors::COST_SAVINGS_DOLLARS_TOTAL(),
          std::array<std::string_view, 3>{decision, id, "USD"}, dollars);
    }
  }
  for (const auto& [decision, count] : user.route_matches) {
    if (count != 0) {
      add(collectors::DECISION_MATCH_TOTAL(), std::array<std::string_view, 2>{decision, id},
          static_cast<double>(count));
    }
  }
}

}  // namespace

UsageResult<std::size_t> restore(UsageDb& db, UsageStore& store) {
  auto snapshots = db.load_all();
  if (!snapshots) return std::unexpected(snapshots.error());
  for (const UserSnapshot& user : *snapshots) {
    store.seed_user(user);
    reseed_metrics(user);
  }
  return snapshots->size();
}

}  // namespace plovrek::usage
