/*
 * Formats a time point as a GMT header date and keeps one formatted copy per thread, rebuilt when
 * the second changes.
 */
#include "server/http/date.hpp"

#include <fmt/format.h>

#include <ctime>

namespace plovrek::server::http {

std::string http_date(std::chrono::system_clock::time_point time) {
  // Indexed by tm_wday and tm_mon, which count from 0 at Sunday and January; fixed tables keep the
  // names English under any locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const std::string& http_date_now() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached_second = second;
    cached = http_date(now);
  }
  // Refers to this thread's string, which a later call may overwrite; copy it to keep it.
  return cached;
}

}  // namespace plovrek::server::http
