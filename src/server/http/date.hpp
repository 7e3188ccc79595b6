#pragma once

#include <chrono>
#include <string>

namespace plovrek::server::http {

// The IMF-fixdate form of the `date` header ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::chrono::system_clock::time_point time);
// The current time in that form; recomputed at most once a second per thread.
const std::string& http_date_now();

}  // namespace plovrek::server::http
