/*
 * Checks that repeated token failures do not flood the log. A settable clock drives one FailureLog
 * shared by the layer's check and its guard, and the captured events show which failures wrote a
 * line and which were only counted.
 */
#include "server/middleware/auth/failure_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "config/secrets/resolve.hpp"
#include "server/middleware/auth/auth.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::server::middleware::auth {
namespace {

using namespace std::chrono_literals;
using Clock = FailureLog::Clock;

constexpr const char* kFailed = "Authentication failed: invalid or missing token";

TEST(FailureLog, ABurstOfFailuresWritesOneLineAndTheNextLineCountsTheRest) {
  plovrek::testing::LogCapture logs;
  // The clock lambda copies this pointer, so changing *now moves the time the log reads without
  // any sleeping.
  auto now = std::make_shared<Clock::time_point>(Clock::time_point(100s));
  auto failures = std::make_shared<FailureLog>([now] { return *now; });
  AuthLayer layer({config::secrets::token_hash("s3cret")}, failures);
  http::Request head;
  head.method = "POST";
  head.path = "/v1/chat/completions";
  head.headers.push_back({"authorization", "Bearer guess"});

  http::RequestContext context;
  for (int i = 0; i < 1000; ++i) {
    const auto answer = layer.check(head, context);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 401u);
  }
  *now += 1s;
  EXPECT_TRUE(layer.check(head, context));
  *now += 10s;
  EXPECT_TRUE(layer.guard()(head, context));  // the guard shares the layer's log

  // The first of the 1000 failures at 100 s writes a line and 999 are held back. The failure at
  // 101 s writes that count, and the one at 111 s has nothing left to report.
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, kFailed);
  EXPECT_EQ(events[1].message,
            std::string(kFailed) + " (999 more failed authentications suppressed)");
  EXPECT_EQ(events[2].message, kFailed);
  for (const auto& event : events) {
    EXPECT_EQ(event.level, utils::log::Level::Warn);
    EXPECT_EQ(event.target, "plovrek::server::middleware::auth");
    EXPECT_TRUE(event.fields.empty());
  }
}

}  // namespace
}  // namespace plovrek::server::middleware::auth
