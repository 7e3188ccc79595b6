#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace plovrek::utils::log {

// Lets one event through per interval and counts those it holds back in between. Lock-free: any
// number of threads may call admit at once.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1));

  // When the event at `now` may be logged: the number of events held back since the last one
  // let through. Nothing when it is held back (it is then counted).
  std::optional<std::uint64_t> admit(Clock::time_point now);

 private:
  const Clock::rep interval_;
  // The earliest time of the next event let through, in ticks of Clock.
  std::atomic<Clock::rep> next_{std::numeric_limits<Clock::rep>::min()};
  std::atomic<std::uint64_t> held_back_{0};
};

}  // namespace plovrek::utils::log
