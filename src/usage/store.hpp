#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/schema/persistence.hpp"
#include "usage/sharded_map.hpp"
#include "usage/token_usage.hpp"

// The in-memory record of what every user consumed: lifetime totals, the counters of the current
// quota period, the current and previous UTC day, and per-model, per-decision and per-error
// breakdowns. Money is held as micro-dollars; all calendar arithmetic is UTC.
namespace plovrek::usage {

using config::schema::AnonymousQuotaPolicy;
using config::schema::QuotaPeriod;

using Instant = std::chrono::system_clock::time_point;

// Day number of 1970-01-01 when 0001-01-01 is day 1.
inline constexpr std::int64_t kUnixEpochDayNumber = 719163;

// The id every unauthenticated request is counted under.
inline constexpr std::string_view kAnonymousUser = "anonymous";

// Dollars to micro-dollars, rounded half away from zero and saturated to the int64 range; NaN is 0.
std::int64_t to_micros(double dollars);

// Days from 0001-01-01 (day 1) to the UTC date of `t`.
std::int64_t day_number(Instant t);
std::int64_t day_number(std::chrono::sys_days date);

// Unix seconds of 00:00 UTC of the first day of the period holding `t`; 0 for the total period.
std::int64_t period_start_ts(QuotaPeriod period, Instant t);

// The counters of one UTC day; `day` -1 marks an empty previous day.
struct DailyCounters {
  std::int64_t day = -1;
  std::uint64_t requests = 0;
  std::int64_t cost_micros = 0;
  std::int64_t savings_micros = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  bool operator==(const DailyCounters&) const = default;
};

struct ModelSnapshot {
  std::string model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t cached_output_tokens = 0;
  std::int64_t cost_micros = 0;
  double latency_sum_seconds = 0.0;
  std::uint64_t latency_count = 0;

  bool operator==(const ModelSnapshot&) const = default;
};

// A plain copy of one user; list order follows the maps' iteration order.
struct UserSnapshot {
  std::string user_id;
  std::vector<ModelSnapshot> models;
  std::vector<std::pair<std::string, std::uint64_t>> route_matches;
  std::vector<std::pair<std::string, std::int64_t>> route_savings;
  std::vector<std::pair<std::string, std::uint64_t>> errors;
  std::uint64_t total_requests = 0;
  std::uint64_t total_errors = 0;
  std::int64_t total_cost_micros = 0;
  std::int64_t total_savings_micros = 0;
  std::uint64_t period_requests = 0;
  std::int64_t period_cost_micros = 0;
  std::uint64_t period_tokens = 0;
  std::int64_t period_start = 0;
  DailyCounters today;
  DailyCounters previous_day;
};

// A user's limits and use in the current quota period; a limit is absent when there is none.
struct QuotaUsage {
  std::optional<std::int64_t> cost_limit_micros;
  std::optional<std::uint64_t> tokens_limit;
  std::optional<std::uint64_t> requests_limit;
  std::uint64_t requests = 0;
  std::int64_t cost_micros = 0;
  std::uint64_t tokens = 0;

  bool operator==(const QuotaUsage&) const = default;
};

struct AtomicDailyCounters {
  std::atomic<std::int64_t> day{-1};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::int64_t> cost_micros{0};
  std::atomic<std::int64_t> savings_micros{0};
  std::atomic<std::uint64_t> input_tokens{0};
  std::atomic<std::uint64_t> output_tokens{0};

  DailyCounters load() const;
  void store(const DailyCounters& counters);
};

struct ModelAccum {
  std::atomic<std::uint64_t> input_tokens{0};
  std::atomic<std::uint64_t> output_tokens{0};
  std::atomic<std::uint64_t> cached_input_tokens{0};
  std::atomic<std::uint64_t> cached_output_tokens{0};
  std::atomic<std::int64_t> cost_micros{0};
  std::atomic<double> latency_sum_seconds{0.0};
  std::atomic<std::uint64_t> latency_count{0};
};

// Limits hold -1 (all bits set) for "no limit".
inline constexpr std::int64_t kNoLimit = -1;

// One user's accumulator. `period_start`, `today.day` and `previous_day` change only while
// `update_lock` is held; every other counter is a single atomic word updated by one atomic
// read-modify-write, so readers without the lock see each value whole.
struct UserAccum {
  UserAccum(std::int64_t period_start, std::int64_t day);
  UserAccum(const UserAccum&) = delete;
  UserAccum& operator=(const UserAccum&) = delete;

  // The model's accumulator, inserted zeroed when absent.
  std::shared_ptr<ModelAccum> model(std::string_view name);

  ShardedMap<std::shared_ptr<ModelAccum>, 4> models;
  ShardedMap<std::atomic<std::uint64_t>, 4> route_matches;
  ShardedMap<std::atomic<std::int64_t>, 4> route_savings;
  ShardedMap<std::atomic<std::uint64_t>, 4> errors;
  // Serialises record_at and snapshot_user of this user; guards no data of its own.
  std::mutex update_lock;
  std::atomic<std::uint64_t> total_requests{0};
  std::atomic<std::uint64_t> total_errors{0};
  std::atomic<std::int64_t> total_cost_micros{0};
  std::atomic<std::int64_t> total_savings_micros{0};
  std::atomic<std::uint64_t> period_requests{0};
  std::atomic<std::int64_t> period_cost_micros{0};
  std::atomic<std::uint64_t> period_tokens{0};
  std::atomic<std::int64_t> period_start{0};
  AtomicDailyCounters today;
  AtomicDailyCounters previous_day;
  std::atomic<std::int64_t> cost_limit_micros{kNoLimit};
  std::atomic<std::int64_t> tokens_limit{kNoLimit};    // compared unsigned
  std::atomic<std::int64_t> requests_limit{kNoLimit};  // compared unsigned
};

// Copies one user under its update_lock.
UserSnapshot snapshot_user(std::string_view user_id, UserAccum& accum);

// Shared by every request, the flush task and the usage route; internally synchronised.
// Lock order, outermost first: a `users` shard, a user's update_lock, that user's map shards or
// a `dirty` shard. Nothing takes a `users` shard while holding an update_lock.
class UsageStore {
 public:
  static std::shared_ptr<UsageStore> with_policy(QuotaPeriod period, AnonymousQuotaPolicy policy);

  UsageStore(QuotaPeriod period, AnonymousQuotaPolicy policy)
      : quota_period_(period), anonymous_policy_(policy) {}
  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

  QuotaPeriod quota_period() const { return quota_period_; }
  AnonymousQuotaPolicy anonymous_policy() const { return anonymous_policy_; }

  // Adds 1 to the key's counter, inserting it at 0 first when absent.
  static void increment_map(ShardedMap<std::atomic<std::uint64_t>, 4>& map, std::string_view key);

  // The user's accumulator, created (not flagged dirty) when absent.
  std::shared_ptr<UserAccum> user(std::string_view user_id);

  // Records one answered request at `now`; `decision` empty means none.
  void record_at(std::string_view user_id, std::string_view model, const TokenUsage& usage,
                 double savings, double latency_seconds, const RequestCost& cost,
                 std::string_view decision, Instant now);
  // The same at the current time.
  void record(std::string_view user_id, std::string_view model, const TokenUsage& usage,
              double savings, double latency_seconds, const RequestCost& cost,
              std::string_view decision);
  void record_error(std::string_view user_id, std::string_view error_type);

  // Installs a persisted user, replacing any accumulator of that id; flags nothing.
  void seed_user(const UserSnapshot& snapshot);

  std::vector<UserSnapshot> snapshot_all() const;
  // Snapshots of the flagged users; their flags are cleared before each snapshot is taken.
  std::vector<UserSnapshot> snapshot_dirty();
  // Flags the users again, for example after a failed write.
  void mark_dirty(std::span<const std::string> user_ids);

  // Calls fn(accum) while the user's `users` shard is held for reading; false for an unknown
  // user, which is not created. fn may take the user's update_lock (snapshot_user does).
  template <class F>
  bool with_user(std::string_view user_id, F&& fn) const {
    return users_.visit(user_id, [&fn](const std::shared_ptr<UserAccum>& accum) { fn(*accum); });
  }

  // True when the request must be refused because the user is over a limit of the current
  // period, or is "anonymous" under the reject policy.
  bool over_quota(std::string_view user_id) const;
  bool over_quota_at(std::string_view user_id, Instant now) const;
  // Absent for a user the store does not know.
  std::optional<QuotaUsage> quota_usage(std::string_view user_id) const;
  std::optional<QuotaUsage> quota_usage_at(std::string_view user_id, Instant now) const;

 private:
  QuotaPeriod quota_period_;
  AnonymousQuotaPolicy anonymous_policy_;
  ShardedMap<std::shared_ptr<UserAccum>, 32> users_;
  ShardedMap<char, 32> dirty_;
};

}  // namespace plovrek::usage
