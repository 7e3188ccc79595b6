#pragma once

#include <chrono>
#include <string>

namespace plovrek::utils {

// UTC time in RFC 3339 with the offset written "+00:00" and the seconds fraction in 0, 3, 6 or 9
// digits, as few as the nanoseconds need ("2026-12-15T05:50:00.120+00:00").
std::string format_rfc3339(std::chrono::system_clock::time_point time);

}  // namespace plovrek::utils
