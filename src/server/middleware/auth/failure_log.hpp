#pragma once

#include <chrono>
#include <functional>

#include "utils/log_throttle.hpp"

namespace plovrek::server::middleware::auth {

// The warning for failed authentications: at most one line a second, the later ones counted
// into the next line, so a client guessing tokens cannot fill the log.
class FailureLog {
 public:
  using Clock = utils::log::LogThrottle::Clock;

  enum class Cause {
    InvalidOrMissingToken,
    RepeatedHeader,  // more than one authorization header
  };

  explicit FailureLog(std::function<Clock::time_point()> now = Clock::now);

  // Logs "Authentication failed: invalid or missing token" (or "...: more than one authorization
  // header"), followed by " (N more failed authentications suppressed)" when N were held back
  // since the last line; or counts it.
  void failed(Cause cause = Cause::InvalidOrMissingToken);

 private:
  std::function<Clock::time_point()> now_;
  utils::log::LogThrottle throttle_;
};

}  // namespace plovrek::server::middleware::auth
