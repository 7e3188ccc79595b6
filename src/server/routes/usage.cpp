/*
 * Answers a usage query for one user. The handler names the user from the request context, parses
 * the window from the query and computes the quota report, then branches on the window's type.
 * Lifetime and period windows are answered straight from the store, while the three day-based
 * windows are reduced to a first and last day and share one database read on the blocking pool.
 * Successful answers are built in one place, which adds the headers naming the window that was
 * applied.
 */
#include "server/routes/usage.hpp"

#include <fmt/format.h>

#include <utility>

#include "chat/error_response.hpp"
#include "usage/report.hpp"
#include "utils/async/blocking.hpp"
#include "utils/async/runtime.hpp"
#include "utils/json/write.hpp"

namespace plovrek::server::routes::usage {

namespace {

namespace store = plovrek::usage;
using plovrek::metrics::snapshot::MetricsSnapshot;
using plovrek::metrics::snapshot::QuotaReport;
using plovrek::metrics::snapshot::UsageResponse;

// The from and to headers are left out unless given; the day-based windows give them, so a client
// sees which days were summed.
http::Response with_headers(MetricsSnapshot snapshot, std::optional<QuotaReport> quota,
                            std::string_view window, std::optional<std::string> from = {},
                            std::optional<std::string> to = {}) {
  UsageResponse body{std::move(snapshot), std::move(quota)};
  http::Response response = http::Response::json(200, plovrek::metrics::snapshot::to_json(body));
  response.add_header("x-plovrek-usage-window", std::string(window));
  if (from) response.add_header("x-plovrek-usage-from", std::move(*from));
  if (to) response.add_header("x-plovrek-usage-to", std::move(*to));
  return response;
}

// The quota report of every answer: none for "anonymous", an unknown user or one without limits.
std::optional<QuotaReport> quota_for(const store::UsageStore& usage_store,
                                     const std::string& user) {
  if (user == store::kAnonymousUser) return std::nullopt;
  const std::optional<store::QuotaUsage> usage = usage_store.quota_usage(user);
  if (!usage) return std::nullopt;
  // One limit is enough for a report; a user with usage but no limit at all gets none.
  if (!usage->cost_limit_micros && !usage->tokens_limit && !usage->requests_limit) {
    return std::nullopt;
  }
  return store::quota_report(usage_store.quota_period(), *usage);
}

// What the database job brings back: the totals, and the first day they were summed from, which
// can be later than the day asked for.
struct RangeFigures {
  store::DailyRangeTotals totals;
  std::int64_t start = 0;
};

// The state and user references stay valid because handle_usage holds both in its own frame and
// awaits this coroutine at once; a detached call would leave them dangling.
boost::asio::awaitable<http::Response> range_response(const UsageRouteState& state,
                                                      std::optional<QuotaReport> quota,
                                                      const std::string& user, std::int64_t from,
                                                      std::int64_t to) {
  if (!state.db) {
    co_return error_response(400, "date-range usage requires persistence to be enabled");
  }
  // Both reads run under one hold of the database mutex, on the blocking pool.
  auto job = [db = *state.db, user, from, to]() -> store::UsageResult<RangeFigures> {
    std::lock_guard lock(db->mutex);
    auto earliest = db->db.earliest_daily(user);
    if (!earliest) return std::unexpected(earliest.error());
    // Moves the start up to the user's first recorded day: asked from day 100 with the earliest
    // row on day 120, the sum and the reported start use 120. Without a row the asked day stands.
    const std::int64_t start = (*earliest && from < **earliest) ? **earliest : from;
    auto totals = db->db.sum_daily_range(user, start, to);
    if (!totals) return std::unexpected(totals.error());
    return RangeFigures{*totals, start};
  };
  boost::asio::thread_pool& pool =
      state.blocking_pool != nullptr ? *state.blocking_pool : utils::async::blocking_pool();
  auto outcome = co_await utils::async::run_blocking(pool, std::move(job));
  // Two layers of failure: the outer one means the job itself did not complete, the inner one
  // below that it ran and a database read failed.
  if (!outcome) {
    co_return error_response(
        500, fmt::format("usage range task failed: {}", outcome.error().to_string()));
  }
  if (!*outcome) {
    co_return error_response(
        500, fmt::format("failed to read usage range: {}", outcome->error().to_string()));
  }
  const RangeFigures& figures = **outcome;
  co_return with_headers(store::range_snapshot(figures.totals), std::move(quota), "range",
                         day_to_date(figures.start), day_to_date(to));
}

}  // namespace

http::Response error_response(unsigned status, std::string message) {
  using chat::ErrorResponse;
  // The envelope follows the status, so 400 gives an invalid request and 500 an internal error.
  const ErrorResponse envelope = status >= 500 && status <= 599
                                     ? ErrorResponse::internal_error(std::move(message))
                                     : ErrorResponse::invalid_request(std::move(message));
  auto value = envelope.to_value();
  // An envelope that cannot be turned into a value still yields a body, the fixed fallback text,
  // under the same status.
  std::string body = value ? utils::json::to_text(*value) : std::string(chat::kFallbackErrorBody);
  return http::Response::json(status, std::move(body));
}

boost::asio::awaitable<http::Response> handle_usage(UsageRouteState state, http::Request request,
                                                    http::RequestContext context) {
  const std::string user =
      context.user ? context.user->user_id : std::string(store::kAnonymousUser);
  auto window = parse_window(request.query);
  // The query is checked before the store is read, so a malformed window costs no lookup.
  if (!window) co_return error_response(400, std::move(window.error()));

  const store::UsageStore& usage_store = *state.store;
  std::optional<QuotaReport> quota = quota_for(usage_store, user);
  const std::int64_t today = today_day_number();

  if (std::holds_alternative<Lifetime>(*window)) {
    co_return with_headers(store::gather_user_snapshot(usage_store, user), std::move(quota),
                           "lifetime");
  }
  if (std::holds_alternative<Period>(*window)) {
    MetricsSnapshot snapshot;
    // A user without quota usage is no error: the snapshot keeps its initial figures and the
    // answer is still 200.
    if (const auto period = usage_store.quota_usage(user)) {
      // Costs are kept in millionths: 2'500'000 micros are reported as 2.5.
      snapshot.total_cost = static_cast<double>(period->cost_micros) / 1'000'000.0;
      snapshot.total_requests = static_cast<double>(period->requests);
    }
    co_return with_headers(std::move(snapshot), std::move(quota), "period");
  }
  if (const auto* last = std::get_if<LastDays>(&*window)) {
    // Both ends count, hence the + 1: with today as day 100, "7d" covers days 94 to 100, which is
    // seven days.
    co_return co_await range_response(state, std::move(quota), user,
                                      today - static_cast<std::int64_t>(last->days) + 1, today);
  }
  if (std::holds_alternative<MonthToDate>(*window)) {
    co_return co_await range_response(state, std::move(quota), user, month_start_day(), today);
  }
  // Range is the last alternative left, so std::get cannot throw here. A new alternative in
  // UsageWindow needs its own branch above.
  const Range& range = std::get<Range>(*window);
  co_return co_await range_response(state, std::move(quota), user, range.from, range.to);
}

Handler make_usage_handler(UsageRouteState state) {
  return [state = std::move(state)](http::Request request, http::RequestContext context) {
    // The captured state is copied into each call, so the handler can be called again and the
    // coroutine does not depend on the lambda's lifetime.
    return handle_usage(state, std::move(request), std::move(context));
  };
}

}  // namespace plovrek::server::routes::usage
