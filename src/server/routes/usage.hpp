#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/http/request.hpp"
#include "server/http/request_context.hpp"
#include "server/http/response.hpp"
#include "server/router.hpp"
#include "usage/shared_db.hpp"
#include "usage/store.hpp"

// GET /v1/usage: the calling user's usage for a window of time, with the quota state of the
// current period. Lifetime and period figures come from the usage store, day windows from the
// daily rows of the usage database.
namespace plovrek::server::routes::usage {

struct Lifetime {
  bool operator==(const Lifetime&) const = default;
};
struct Period {
  bool operator==(const Period&) const = default;
};
struct LastDays {
  std::uint64_t days = 0;
  bool operator==(const LastDays&) const = default;
};
struct MonthToDate {
  bool operator==(const MonthToDate&) const = default;
};
// Day numbers (0001-01-01 is day 1), both inclusive.
struct Range {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool operator==(const Range&) const = default;
};

using UsageWindow = std::variant<Lifetime, Period, LastDays, MonthToDate, Range>;

// Decodes the raw query text (never percent-decoded); the error is the 400 message.
std::expected<UsageWindow, std::string> parse_window(std::string_view query);
// The same with today's day number given.
std::expected<UsageWindow, std::string> parse_window_at(std::string_view query, std::int64_t today);

// Day number of the first day of the current UTC month.
std::int64_t month_start_day();

// "%Y-%m-%d", or empty for a day outside the calendar's range.
std::string day_to_date(std::int64_t day);

// The error envelope as a generic value (members sorted): "internal_error" type and code for
// 5xx, "invalid_request_error" without code otherwise.
http::Response error_response(unsigned status, std::string message);

// What the handler reads: the store, the database when persistence is on, and the pool its
// database work runs on (the current run time's blocking pool when null).
struct UsageRouteState {
  std::shared_ptr<plovrek::usage::UsageStore> store;
  std::optional<plovrek::usage::SharedUsageDb> db;
  boost::asio::thread_pool* blocking_pool = nullptr;
};

// Takes its arguments by value: the coroutine owns what it reads.
boost::asio::awaitable<http::Response> handle_usage(UsageRouteState state, http::Request request,
                                                    http::RequestContext context);

// The route's handler, for `router.add("GET", "/v1/usage", ..., /*behind_auth=*/true)`.
Handler make_usage_handler(UsageRouteState state);

}  // namespace plovrek::server::routes::usage
