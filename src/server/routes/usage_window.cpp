/*
 * Turns the raw query of a usage request into a window and converts between calendar dates and day
 * numbers. Parsing first collects the last value of each known parameter, then decides: explicit
 * dates take precedence over a named window, and no parameter at all means lifetime. Relative
 * windows stay symbolic here, and the caller works out their days. Dates are calculated in UTC
 * through offsets from the Unix epoch day.
 */
#include "server/routes/usage_window.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <sstream>

#include "usage/store.hpp"
#include "utils/white_space.hpp"

namespace plovrek::server::routes::usage {

namespace {

namespace chrono = std::chrono;
namespace store = plovrek::usage;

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
  // The date library parses the text; its day count since 1970 is then carried over to the
  // standard chrono type below.
  date::sys_days day;
  in >> date::parse("%Y-%m-%d", day);
  if (in.fail()) return std::nullopt;
  // Leftover text is refused, so "2024-03-01x" is not taken for the first of March.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return store::day_number(chrono::sys_days(chrono::days(day.time_since_epoch().count())));
}

}  // namespace

std::int64_t today_day_number() { return store::day_number(chrono::system_clock::now()); }

std::expected<UsageWindow, std::string> parse_window(std::string_view query) {
  return parse_window_at(query, today_day_number());
}

// Reads no clock, so the same query and day give the same result.
std::expected<UsageWindow, std::string> parse_window_at(std::string_view query,
                                                        std::int64_t today) {
  std::optional<std::string_view> window;
  std::optional<std::string_view> from;
  std::optional<std::string_view> to;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The last piece leaves an empty query, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Skips the empty pieces that "&&" or a trailing "&" produce.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    // A name without "=" gets an empty value but still counts as given: a bare "from" fails as an
    // invalid date.
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // A repeated name overwrites the earlier value: "window=7d&window=30d" means 30 days. Unknown
    // names are ignored.
    if (name == "window") window = value;
    if (name == "from") from = value;
    if (name == "to") to = value;
  }

  // With either date present, window is not even checked for a known name.
  if (from || to) {
    // A missing end defaults to today. "from" alone runs up to today, while "to" alone starts
    // today and so fails the order check below when it names a past day.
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
  // Checked before the conversion, since a chrono year cannot represent days beyond these bounds.
  if (day < kFirstDay || day > kLastDay) return {};
  const chrono::year_month_day date(
      chrono::sys_days(chrono::days(day - store::kUnixEpochDayNumber)));
  // Zero padding keeps the fixed width, so day 1 becomes "0001-01-01".
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace plovrek::server::routes::usage
