#include "utils/log_throttle.hpp"

namespace plovrek::utils::log {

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

}  // namespace plovrek::utils::log
