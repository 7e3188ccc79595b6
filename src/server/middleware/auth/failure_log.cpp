/*
 * Writes rate-limited warnings for refused requests. Both causes share one throttle, so the
 * suppressed count covers them together while the text names only the cause of the failure that
 * got through.
 */
#include "server/middleware/auth/failure_log.hpp"

#include <fmt/format.h>

#include <utility>

#include "server/middleware/auth/log.hpp"
#include "utils/log.hpp"

namespace plovrek::server::middleware::auth {

namespace {

constexpr const char* kFailed = "Authentication failed: invalid or missing token";
constexpr const char* kRepeated = "Authentication failed: more than one authorization header";

}  // namespace

FailureLog::FailureLog(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void FailureLog::failed(Cause cause) {
  const auto held_back = throttle_.admit(now_());
  // Empty means this failure was held back; zero means it is logged with none suppressed before
  // it.
  if (!held_back) return;
  const char* line = cause == Cause::RepeatedHeader ? kRepeated : kFailed;
  if (*held_back == 0) {
    kLog.warn(line);
  } else {
    kLog.warn(fmt::format("{} ({} more failed authentications suppressed)", line, *held_back));
  }
}

}  // namespace plovrek::server::middleware::auth
