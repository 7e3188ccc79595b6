#include "server/middleware/auth/failure_log.hpp"

#include <fmt/format.h>

#include <utility>

#include "utils/log.hpp"

namespace plovrek::server::middleware::auth {

namespace {

inline const utils::log::Logger kLog{"plovrek::server::middleware::auth"};

constexpr const char* kFailed = "Authentication failed: invalid or missing token";

}  // namespace

LogThrottle::LogThrottle(Clock::duration interval) : interval_(interval.count()) {}

std::optional<std::uint64_t> LogThrottle::admit(Clock::time_point now) {
  const Clock::rep ticks = now.time_since_epoch().count();
  Clock::rep next = next_.load(std::memory_order_relaxed);
  // Of the callers that find the interval over, the one whose exchange succeeds logs.
  if (ticks < next ||
      !next_.compare_exchange_strong(next, ticks + interval_, std::memory_order_relaxed)) {
    held_back_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return held_back_.exchange(0, std::memory_order_relaxed);
}

FailureLog::FailureLog(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void FailureLog::failed() {
  const auto held_back = throttle_.admit(now_());
  if (!held_back) return;
  if (*held_back == 0) {
    kLog.warn(kFailed);
  } else {
    kLog.warn(fmt::format("{} ({} more failed authentications suppressed)", kFailed, *held_back));
  }
}

}  // namespace plovrek::server::middleware::auth
