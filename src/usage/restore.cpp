#include "usage/restore.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "metrics/collectors.hpp"

namespace plovrek::usage {

namespace {

namespace collectors = metrics::collectors;

// The decision name the store records for a request that no rule matched.
constexpr std::string_view kDefaultDecision = "default";

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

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
    // As live counting does: cached tokens in their own series, the rest under prompt and
    // completion (the store keeps whole counts next to the cached parts), all four series
    // together. Answers that carried no tokens at all (filter answers) made no series live.
    if (m.input_tokens != 0 || m.output_tokens != 0) {
      const std::array<std::pair<std::string_view, std::uint64_t>, 4> tokens{{
          {"prompt", saturating_sub(m.input_tokens, m.cached_input_tokens)},
          {"completion", saturating_sub(m.output_tokens, m.cached_output_tokens)},
          {"cached_prompt", m.cached_input_tokens},
          {"cached_completion", m.cached_output_tokens},
      }};
      for (const auto& [type, count] : tokens) {
        add(collectors::TOKENS_TOTAL(), std::array<std::string_view, 3>{m.model, id, type},
            static_cast<double>(count));
      }
    }
  }
  for (const auto& [decision, micros] : user.route_savings) {
    const double dollars = static_cast<double>(micros) / 1'000'000.0;
    if (dollars > 0) {
      add(collectors::COST_SAVINGS_DOLLARS_TOTAL(),
          std::array<std::string_view, 3>{decision, id, "USD"}, dollars);
    }
  }
  // Requests that no rule matched are kept under "default" but never counted as a match live.
  for (const auto& [decision, count] : user.route_matches) {
    if (count != 0 && decision != kDefaultDecision) {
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
