/*
 * Formats a time point as UTC date and time, taking the fraction's width from its nanoseconds.
 */
#include "utils/rfc3339.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace plovrek::utils {

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  // floor keeps the remainder non-negative before 1970: -0.25 s splits into -1 s and 750 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(time);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace plovrek::utils
