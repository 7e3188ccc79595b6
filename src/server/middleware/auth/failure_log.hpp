#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace plovrek::server::middleware::auth {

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

// The warning for failed authentications: at most one line a second, the later ones counted
// into the next line, so a client guessing tokens cannot fill the log.
class FailureLog {
 public:
  using Clock = LogThrottle::Clock;

  explicit FailureLog(std::function<Clock::time_point()> now = Clock::now);

  // Logs "Authentication failed: invalid or missing token", followed by " (N more failed
  // authentications suppressed)" when N were held back since the last line; or counts it.
  void failed();

 private:
  std::function<Clock::time_point()> now_;
  LogThrottle throttle_;
};

}  // namespace plovrek::server::middleware::auth
