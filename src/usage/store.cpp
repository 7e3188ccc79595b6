/*
 * Keeps usage counters per user in memory, decides whether a user has spent the current period's
 * quota, and makes copies for reports and for the database. Recording finds or creates the user,
 * changes the counters under that user's update lock and flags the user dirty; the flush side
 * clears the flag first and then copies under the same lock. A users shard may be held while a
 * user's lock is taken, but not the reverse, which rules out a deadlock between the two. Periods
 * and days turn over at the next record, so quota reads count an outdated period as zero.
 */
#include "usage/store.hpp"

#include <cmath>
#include <limits>

namespace plovrek::usage {

namespace {

namespace chrono = std::chrono;

// System-clock time leaves out leap seconds, so a day has this length without exception.
constexpr std::int64_t kSecondsPerDay = 86400;

// The current period's use of a user: zero when its stored period started before `period`.
struct PeriodUse {
  std::uint64_t requests = 0;
  std::int64_t cost_micros = 0;
  std::uint64_t tokens = 0;
};

// Only reads: an outdated period is reported as zero here, while the stored counters are reset by
// the next record_at. Without this check a user who was over quota would stay blocked in the new
// period, since a refused user may make no record.
PeriodUse period_use(const UserAccum& accum, std::int64_t current_period_start) {
  if (accum.period_start.load() < current_period_start) return {};
  return {accum.period_requests.load(), accum.period_cost_micros.load(),
          accum.period_tokens.load()};
}

// Maps the stored sentinel to an empty optional before the cast, so that it cannot turn into a
// huge unsigned limit.
std::optional<std::uint64_t> unsigned_limit(std::int64_t stored) {
  if (stored == kNoLimit) return std::nullopt;
  return static_cast<std::uint64_t>(stored);
}

}  // namespace

// Turns dollars into whole micro-dollars, so that sums are exact integers: 0.25 becomes 250'000.
// NaN becomes 0, and values out of range stop at the nearest end of the int64 range.
std::int64_t to_micros(double dollars) {
  // std::round rounds half away from zero; converting an out-of-range double is undefined, so
  // the range is checked on the double first.
  const double scaled = std::round(dollars * 1'000'000.0);
  if (std::isnan(scaled)) return 0;
  constexpr double kTwoPow63 = 9223372036854775808.0;
  // 2^63 is one above the largest int64, hence >= here; -2^63 itself still fits, hence the strict
  // comparison below.
  if (scaled >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

// Floors rather than truncates, so a time before 1970 belongs to the day it falls in, not to the
// following one.
std::int64_t day_number(Instant t) { return day_number(chrono::floor<chrono::days>(t)); }

std::int64_t day_number(chrono::sys_days date) {
  return static_cast<std::int64_t>(date.time_since_epoch().count()) + kUnixEpochDayNumber;
}

// Gives the UTC midnight that opens the period holding t, in Unix seconds. All times in one period
// give the same value and later periods a larger one, so callers detect a new period with a plain
// comparison.
std::int64_t period_start_ts(QuotaPeriod period, Instant t) {
  const chrono::sys_days day = chrono::floor<chrono::days>(t);
  chrono::sys_days start = day;
  switch (period) {
    case QuotaPeriod::Daily:
      break;
    case QuotaPeriod::Weekly:
      // ISO weekdays run from Monday = 1 to Sunday = 7, so this steps back to Monday. Thursday 1
      // January 1970 has 4, goes back 3 days to 29 December 1969 and yields -259200.
      start = day - chrono::days(chrono::weekday(day).iso_encoding() - 1);
      break;
    case QuotaPeriod::Monthly: {
      const chrono::year_month_day ymd(day);
      start = chrono::sys_days(ymd.year() / ymd.month() / chrono::day(1));
      break;
    }
    case QuotaPeriod::Total:
      // A constant start never exceeds the 0 a new user is given, so the period counters of such a
      // user are never reset.
      return 0;
  }
  return static_cast<std::int64_t>(start.time_since_epoch().count()) * kSecondsPerDay;
}

// Each field is atomic by itself, but the six together are not. A consistent set needs the user's
// update lock, which snapshot_user and record_at hold around this call. The values are positional
// and must follow the field order of DailyCounters.
DailyCounters AtomicDailyCounters::load() const {
  return {day.load(),          requests.load(),     cost_micros.load(), savings_micros.load(),
          input_tokens.load(), output_tokens.load()};
}

void AtomicDailyCounters::store(const DailyCounters& counters) {
  day.store(counters.day);
  requests.store(counters.requests);
  cost_micros.store(counters.cost_micros);
  savings_micros.store(counters.savings_micros);
  input_tokens.store(counters.input_tokens);
  output_tokens.store(counters.output_tokens);
}

UserAccum::UserAccum(std::int64_t period_start_seconds, std::int64_t day) {
  period_start.store(period_start_seconds);
  today.day.store(day);
}

// Finds or creates the counters of one model. The shared pointer is copied out, so the caller can
// update them after the map's shard is released.
std::shared_ptr<ModelAccum> UserAccum::model(std::string_view name) {
  std::shared_ptr<ModelAccum> out;
  models.visit_or_insert(
      name, [] { return std::make_shared<ModelAccum>(); },
      [&out](const std::shared_ptr<ModelAccum>& accum) { out = accum; });
  return out;
}

// Copies one user under its update lock, so a record made by record_at is either wholly in the
// copy or wholly absent. record_error does not take this lock, so an error may arrive between two
// of the reads; it flags the user afterwards, and a later flush picks it up.
UserSnapshot snapshot_user(std::string_view user_id, UserAccum& accum) {
  std::lock_guard lock(accum.update_lock);
  UserSnapshot out;
  out.user_id = std::string(user_id);
  accum.models.for_each([&out](const std::string& name, const std::shared_ptr<ModelAccum>& m) {
    out.models.push_back({name, m->input_tokens.load(), m->output_tokens.load(),
                          m->cached_input_tokens.load(), m->cached_output_tokens.load(),
                          m->cost_micros.load(), m->latency_sum_seconds.load(),
                          m->latency_count.load()});
  });
  accum.route_matches.for_each([&out](const std::string& name, const auto& count) {
    out.route_matches.emplace_back(name, count.load());
  });
  accum.route_savings.for_each([&out](const std::string& name, const auto& micros) {
    out.route_savings.emplace_back(name, micros.load());
  });
  accum.errors.for_each([&out](const std::string& type, const auto& count) {
    out.errors.emplace_back(type, count.load());
  });
  out.total_requests = accum.total_requests.load();
  out.total_errors = accum.total_errors.load();
  out.total_cost_micros = accum.total_cost_micros.load();
  out.total_savings_micros = accum.total_savings_micros.load();
  out.period_requests = accum.period_requests.load();
  out.period_cost_micros = accum.period_cost_micros.load();
  out.period_tokens = accum.period_tokens.load();
  out.period_start = accum.period_start.load();
  out.today = accum.today.load();
  out.previous_day = accum.previous_day.load();
  return out;
}

std::shared_ptr<UsageStore> UsageStore::with_policy(QuotaPeriod period,
                                                    AnonymousQuotaPolicy policy) {
  return std::make_shared<UsageStore>(period, policy);
}

// The initial value is a plain integer because an atomic cannot be moved into the map; the entry's
// atomic is built from it in place. A new key thus starts at 0 and leaves with 1. The addition
// must be atomic, as an existing key is visited under a shared lock.
void UsageStore::increment_map(ShardedMap<std::atomic<std::uint64_t>, 4>& map,
                               std::string_view key) {
  map.visit_or_insert(
      key, [] { return std::uint64_t{0}; },
      [](std::atomic<std::uint64_t>& count) { count.fetch_add(1); });
}

// Finds or creates a user without flagging it dirty. A new user starts in the current period and
// day, so its first record does not trigger a turnover unless one of them has ended meanwhile. The
// returned pointer keeps the counters alive without the shard lock.
std::shared_ptr<UserAccum> UsageStore::user(std::string_view user_id) {
  std::shared_ptr<UserAccum> out;
  users_.visit_or_insert(
      user_id,
      [this] {
        const Instant now = std::chrono::system_clock::now();
        return std::make_shared<UserAccum>(period_start_ts(quota_period_, now), day_number(now));
      },
      [&out](const std::shared_ptr<UserAccum>& accum) { out = accum; });
  return out;
}

void UsageStore::record_at(std::string_view user_id, std::string_view model,
                           const TokenUsage& usage, double savings, double latency_seconds,
                           const RequestCost& cost, std::string_view decision, Instant now) {
  // The users shard is released before the user's lock is taken.
  const std::shared_ptr<UserAccum> accum = user(user_id);
  std::lock_guard lock(accum->update_lock);

  const std::int64_t period_start = period_start_ts(quota_period_, now);
  // Moves forward only. A late record from an earlier period counts into the current one instead
  // of resetting its counters.
  if (period_start > accum->period_start.load()) {
    accum->period_start.store(period_start);
    accum->period_requests.store(0);
    accum->period_cost_micros.store(0);
    accum->period_tokens.store(0);
  }

  // A record timed before the current day (it arrived late) counts into the current day.
  const std::int64_t day = day_number(now);
  if (day > accum->today.day.load()) {
    // The finished day is kept before its counters are replaced, so a snapshot taken after
    // midnight still carries its last figures. It is the last day held in today, not always
    // yesterday: after days 10 and 13, previous_day holds day 10.
    accum->previous_day.store(accum->today.load());
    accum->today.store(DailyCounters{.day = day});
  }

  // Converted once, so the lifetime, period, day and model sums all grow by the same rounded
  // amount and cannot drift apart.
  const std::int64_t cost_micros = to_micros(cost.total_cost);
  const std::int64_t savings_micros = to_micros(savings);
  const std::uint64_t input = usage.prompt_tokens;
  const std::uint64_t output = usage.completion_tokens;

  accum->total_requests.fetch_add(1);
  accum->total_cost_micros.fetch_add(cost_micros);
  accum->total_savings_micros.fetch_add(savings_micros);
  accum->period_requests.fetch_add(1);
  accum->period_cost_micros.fetch_add(cost_micros);
  // Cached tokens are not added here, since they are already part of the prompt and completion
  // counts; adding them would charge them twice against the quota.
  accum->period_tokens.fetch_add(input + output);
  accum->today.requests.fetch_add(1);
  accum->today.cost_micros.fetch_add(cost_micros);
  accum->today.savings_micros.fetch_add(savings_micros);
  accum->today.input_tokens.fetch_add(input);
  accum->today.output_tokens.fetch_add(output);

  const std::shared_ptr<ModelAccum> m = accum->model(model);
  m->input_tokens.fetch_add(input);
  m->output_tokens.fetch_add(output);
  m->cached_input_tokens.fetch_add(usage.cached_prompt_tokens);
  m->cached_output_tokens.fetch_add(usage.cached_completion_tokens);
  m->cost_micros.fetch_add(cost_micros);
  m->latency_sum_seconds.fetch_add(latency_seconds);
  m->latency_count.fetch_add(1);

  // An empty decision leaves no trace in the route maps, though the request still counts in all
  // the totals above.
  if (!decision.empty()) {
    increment_map(accum->route_matches, decision);
    accum->route_savings.visit_or_insert(
        decision, [] { return std::int64_t{0}; },
        [savings_micros](std::atomic<std::int64_t>& total) { total.fetch_add(savings_micros); });
  }

  // Flagged while the lock is still held: snapshot_dirty clears the flag before it snapshots
  // under this lock, so every change is in a snapshot or leaves the user flagged.
  dirty_.insert(user_id);
}

void UsageStore::record(std::string_view user_id, std::string_view model, const TokenUsage& usage,
                        double savings, double latency_seconds, const RequestCost& cost,
                        std::string_view decision) {
  record_at(user_id, model, usage, savings, latency_seconds, cost, decision,
            std::chrono::system_clock::now());
}

// Counts an error without taking the update lock and without adding to requests, cost or period
// use, so errors do not consume quota.
void UsageStore::record_error(std::string_view user_id, std::string_view error_type) {
  const std::shared_ptr<UserAccum> accum = user(user_id);
  accum->total_errors.fetch_add(1);
  increment_map(accum->errors, error_type);
  // Flagged last: if a snapshot clears the flag while the counts are changing, this insertion sets
  // it again and the error reaches the next one.
  dirty_.insert(user_id);
}

// Builds the whole user aside and puts it into the users map in one step, so readers never meet a
// half-filled one. An existing user of that id is replaced, and a snapshot brings no limits with
// it. The user is not flagged, as these figures came from the database.
void UsageStore::seed_user(const UserSnapshot& snapshot) {
  auto accum = std::make_shared<UserAccum>(snapshot.period_start, snapshot.today.day);
  accum->total_requests.store(snapshot.total_requests);
  accum->total_errors.store(snapshot.total_errors);
  accum->total_cost_micros.store(snapshot.total_cost_micros);
  accum->total_savings_micros.store(snapshot.total_savings_micros);
  accum->period_requests.store(snapshot.period_requests);
  accum->period_cost_micros.store(snapshot.period_cost_micros);
  accum->period_tokens.store(snapshot.period_tokens);
  accum->today.store(snapshot.today);
  for (const ModelSnapshot& m : snapshot.models) {
    auto model = std::make_shared<ModelAccum>();
    model->input_tokens.store(m.input_tokens);
    model->output_tokens.store(m.output_tokens);
    model->cached_input_tokens.store(m.cached_input_tokens);
    model->cached_output_tokens.store(m.cached_output_tokens);
    model->cost_micros.store(m.cost_micros);
    model->latency_sum_seconds.store(m.latency_sum_seconds);
    model->latency_count.store(m.latency_count);
    accum->models.upsert(m.model, [&model](std::shared_ptr<ModelAccum>& slot) { slot = model; });
  }
  for (const auto& [name, count] : snapshot.route_matches) {
    accum->route_matches.upsert(name, [count](auto& slot) { slot.store(count); });
  }
  for (const auto& [name, micros] : snapshot.route_savings) {
    accum->route_savings.upsert(name, [micros](auto& slot) { slot.store(micros); });
  }
  for (const auto& [type, count] : snapshot.errors) {
    accum->errors.upsert(type, [count](auto& slot) { slot.store(count); });
  }
  users_.upsert(snapshot.user_id,
                [&accum](std::shared_ptr<UserAccum>& slot) { slot = std::move(accum); });
}

std::vector<UserSnapshot> UsageStore::snapshot_all() const {
  std::vector<UserSnapshot> out;
  // Each user is locked in turn, so a copy is consistent within one user but not across users.
  // Dirty flags stay as they are.
  users_.for_each([&out](const std::string& id, const std::shared_ptr<UserAccum>& accum) {
    out.push_back(snapshot_user(id, *accum));
  });
  return out;
}

std::vector<UserSnapshot> UsageStore::snapshot_dirty() {
  std::vector<UserSnapshot> out;
  // Works on a copy of the keys, because erase needs a shard for writing and would deadlock inside
  // for_each, which holds it for reading.
  for (const std::string& id : dirty_.keys()) {
    // A flag already gone means that another call has taken this user, so the user is not copied
    // twice for one flag.
    if (!dirty_.erase(id)) continue;
    with_user(id, [&](UserAccum& accum) { out.push_back(snapshot_user(id, accum)); });
  }
  return out;
}

void UsageStore::mark_dirty(std::span<const std::string> user_ids) {
  // Puts back flags that snapshot_dirty cleared, for instance after a failed write. The next
  // snapshot then copies the counters as they are by that time, not the figures that failed.
  for (const std::string& id : user_ids) dirty_.insert(id);
}

bool UsageStore::over_quota(std::string_view user_id) const {
  return over_quota_at(user_id, std::chrono::system_clock::now());
}

bool UsageStore::over_quota_at(std::string_view user_id, Instant now) const {
  // Limits the tokens file gives "anonymous" never apply: the policy alone decides.
  if (user_id == kAnonymousUser) return anonymous_policy_ == AnonymousQuotaPolicy::Reject;
  bool over = false;
  const std::int64_t current = period_start_ts(quota_period_, now);
  // An unknown user has no limits, so the callback does not run and the answer stays false; the
  // check creates nobody.
  with_user(user_id, [&](const UserAccum& accum) {
    const PeriodUse use = period_use(accum, current);
    const std::int64_t cost_limit = accum.cost_limit_micros.load();
    const auto tokens_limit = unsigned_limit(accum.tokens_limit.load());
    const auto requests_limit = unsigned_limit(accum.requests_limit.load());
    // Reaching any one limit is enough, and equality counts: with a request limit of 100, the user
    // is over once 100 requests are recorded in this period.
    over = (cost_limit != kNoLimit && use.cost_micros >= cost_limit) ||
           (tokens_limit && use.tokens >= *tokens_limit) ||
           (requests_limit && use.requests >= *requests_limit);
  });
  return over;
}

std::optional<QuotaUsage> UsageStore::quota_usage(std::string_view user_id) const {
  return quota_usage_at(user_id, std::chrono::system_clock::now());
}

// Gives nothing for an unknown user. Unlike over_quota_at it has no special case for the anonymous
// user, whose stored limits and use are reported like anyone else's.
std::optional<QuotaUsage> UsageStore::quota_usage_at(std::string_view user_id, Instant now) const {
  std::optional<QuotaUsage> out;
  const std::int64_t current = period_start_ts(quota_period_, now);
  with_user(user_id, [&](const UserAccum& accum) {
    const PeriodUse use = period_use(accum, current);
    const std::int64_t cost_limit = accum.cost_limit_micros.load();
    out = QuotaUsage{
        .cost_limit_micros = cost_limit == kNoLimit ? std::nullopt : std::optional(cost_limit),
        .tokens_limit = unsigned_limit(accum.tokens_limit.load()),
        .requests_limit = unsigned_limit(accum.requests_limit.load()),
        .requests = use.requests,
        .cost_micros = use.cost_micros,
        .tokens = use.tokens,
    };
  });
  return out;
}

}  // namespace plovrek::usage
