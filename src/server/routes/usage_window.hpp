#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

// The window of time a usage query names ("window=7d", "from=...&to=..."), and the day numbers
// it is counted in.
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

// Today's day number (UTC).
std::int64_t today_day_number();
// Day number of the first day of the current UTC month.
std::int64_t month_start_day();

// "%Y-%m-%d", or empty for a day outside the calendar's range.
std::string day_to_date(std::int64_t day);

}  // namespace plovrek::server::routes::usage
