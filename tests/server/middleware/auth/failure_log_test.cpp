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
using Clock = LogThrottle::Clock;

constexpr const char* kFailed = "Authentication failed: invalid or missing token";

TEST(LogThrottle, OneEventASecondCarriesTheCountHeldBackBeforeIt) {
  struct Step {
    Clock::duration at;
    std::optional<std::uint64_t> admitted;
  };
  const Step steps[] = {
      {0ms, 0},
      {1ms, std::nullopt},
      {999ms, std::nullopt},
      {1000ms, 2},
      {1000ms, std::nullopt},
      {1500ms, std::nullopt},
      {5000ms, 2},
      {6000ms, 0},
  };
  LogThrottle throttle;
  for (const Step& step : steps) {
    EXPECT_EQ(throttle.admit(Clock::time_point(step.at)), step.admitted)
        << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count();
  }
}

TEST(LogThrottle, ConcurrentCallersLetExactlyOneThroughAndLoseNoCount) {
  LogThrottle throttle;
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (throttle.admit(Clock::time_point(10s))) ++admitted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(throttle.admit(Clock::time_point(11s)), std::uint64_t{kThreads * kEach - 1});
}

TEST(FailureLog, ABurstOfFailuresWritesOneLineAndTheNextLineCountsTheRest) {
  plovrek::testing::LogCapture logs;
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
