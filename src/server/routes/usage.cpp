#include "server/routes/usage.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <sstream>
#include <utility>

#include "chat/error_response.hpp"
#include "usage/report.hpp"
#include "utils/async/blocking.hpp"
#include "utils/async/runtime.hpp"
#include "utils/json/write.hpp"
#include "utils/white_space.hpp"

namespace plovrek::server::routes::usage {

namespace {

namespace chrono = std::chrono;
namespace store = plovrek::usage;
using metrics::snapshot::MetricsSnapshot;
using metrics::snapshot::QuotaReport;
using metrics::snapshot::UsageResponse;

std::int64_t today_day() { return store::day_number(chrono::system_clock::now()); }

// The days the calendar can name: years -32767 to 32767.
constexpr std::int64_t kFirstDay =
    static_cast<std::int64_t>(
        chrono::sys_days(chrono::year::min() / chrono::January / 1).time_since_epoch().count()) +
    store::kUnixEpochDayNumber;
constexpr std::int64_t kLastDay =
    static_cast<std::int64_t>(
        chrono::sys_days(chrono::year::max() / chrono::December / 31).time_since_epoch().count()) +
    store::kUnixEpochDayNumber;

// A calendar date "%Y-%m-%d" that uses the whole (trimmed) value; real dates only.
std::optional<std::int64_t> parse_date(std::string_view value) {
  const std::string_view text = utils::trim_white_space(value);
  std::istringstream in{std::string(text)};
  date::sys_days day;
  in >> date::parse("%Y-%m-%d", day);
  if (in.fail()) return std::nullopt;
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return store::day_number(chrono::sys_days(chrono::days(day.time_since_epoch().count())));
}

http::Response with_headers(MetricsSnapshot snapshot, std::optional<QuotaReport> quota,
                            std::string_view window, std::optional<std::string> from = {},
                            std::optional<std::string> to = {}) {
  UsageResponse body{std::move(snapshot), std::move(quota)};
  http::Response response = http::Response::json(200, metrics::snapshot::to_json(body));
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
  if (!usage->cost_limit_micros && !usage->tokens_limit && !usage->requests_limit) {
    return std::nullopt;
  }
  return store::quota_report(usage_store.quota_period(), *usage);
}

struct RangeFigures {
  store::DailyRangeTotals totals;
  std::int64_t start = 0;
};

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
    const std::int64_t start = (*earliest && from < **earliest) ? **earliest : from;
    auto totals = db->db.sum_daily_range(user, start, to);
    if (!totals) return std::unexpected(totals.error());
    return RangeFigures{*totals, start};
  };
  boost::asio::thread_pool& pool =
      state.blocking_pool != nullptr ? *state.blocking_pool : utils::async::blocking_pool();
  auto outcome = co_await utils::async::run_blocking(pool, std::move(job));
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

std::expected<UsageWindow, std::string> parse_window(std::string_view query) {
  return parse_window_at(query, today_day());
}

std::expected<UsageWindow, std::string> parse_window_at(std::string_view query,
                                                        std::int64_t today) {
  std::optional<std::string_view> window;
  std::optional<std::string_view> from;
  std::optional<std::string_view> to;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (name == "window") window = value;
    if (name == "from") from = value;
    if (name == "to") to = value;
  }

  if (from || to) {
    std::int64_t first = today;
    std::int64_t last = today;
    if (from) {
      auto day = parse_date(*from);
      if (!day)
        return std::unexpected(fmt::format("invalid 'from' date '{}', expected YYYY-MM-DD", *from));
      first = *day;
    }
    if (to) {
      auto day = parse_date(*to);
      if (!day)
        return std::unexpected(fmt::format("invalid 'to' date '{}', expected YYYY-MM-DD", *to));
      last = *day;
    }
    if (first > last)
      return std::unexpected(std::string("'from' date must not be after 'to' date"));
    return Range{first, last};
  }

  if (!window || *window == "lifetime") return Lifetime{};
  if (*window == "period") return Period{};
  if (*window == "7d") return LastDays{7};
  if (*window == "30d") return LastDays{30};
  if (*window == "mtd") return MonthToDate{};
  return std::unexpected(fmt::format(
      "unknown window '{}'; expected lifetime, period, 7d, 30d, mtd, or from/to", *window));
}

std::int64_t month_start_day() {
  const chrono::year_month_day today(chrono::floor<chrono::days>(chrono::system_clock::now()));
  return store::day_number(chrono::sys_days(today.year() / today.month() / chrono::day(1)));
}

std::string day_to_date(std::int64_t day) {
  if (day < kFirstDay || day > kLastDay) return {};
  const chrono::year_month_day date(
      chrono::sys_days(chrono::days(day - store::kUnixEpochDayNumber)));
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

http::Response error_response(unsigned status, std::string message) {
  using chat::ErrorResponse;
  const ErrorResponse envelope = status >= 500 && status <= 599
                                     ? ErrorResponse::internal_error(std::move(message))
                                     : ErrorResponse::invalid_request(std::move(message));
  auto value = envelope.to_value();
  std::string body = value ? utils::json::to_text(*value) : std::string(chat::kFallbackErrorBody);
  return http::Response::json(status, std::move(body));
}

boost::asio::awaitable<http::Response> handle_usage(UsageRouteState state, http::Request request,
                                                    http::RequestContext context) {
  const std::string user =
      context.user ? context.user->user_id : std::string(store::kAnonymousUser);
  auto window = parse_window(request.query);
  if (!window) co_return error_response(400, std::move(window.error()));

  const store::UsageStore& usage_store = *state.store;
  std::optional<QuotaReport> quota = quota_for(usage_store, user);
  const std::int64_t today = today_day();

  if (std::holds_alternative<Lifetime>(*window)) {
    co_return with_headers(store::gather_user_snapshot(usage_store, user), std::move(quota),
                           "lifetime");
  }
  if (std::holds_alternative<Period>(*window)) {
    MetricsSnapshot snapshot;
    if (const auto period = usage_store.quota_usage(user)) {
      snapshot.total_cost = static_cast<double>(period->cost_micros) / 1'000'000.0;
      snapshot.total_requests = static_cast<double>(period->requests);
    }
    co_return with_headers(std::move(snapshot), std::move(quota), "period");
  }
  if (const auto* last = std::get_if<LastDays>(&*window)) {
    co_return co_await range_response(state, std::move(quota), user,
                                      today - static_cast<std::int64_t>(last->days) + 1, today);
  }
  if (std::holds_alternative<MonthToDate>(*window)) {
    co_return co_await range_response(state, std::move(quota), user, month_start_day(), today);
  }
  const Range& range = std::get<Range>(*window);
  co_return co_await range_response(state, std::move(quota), user, range.from, range.to);
}

Handler make_usage_handler(UsageRouteState state) {
  return [state = std::move(state)](http::Request request, http::RequestContext context) {
    return handle_usage(state, std::move(request), std::move(context));
  };
}

}  // namespace plovrek::server::routes::usage
