/*
 * Checks that a throttle admits one event per second and reports how many it held back before it.
 * Times are passed in by the caller, so the tests need no sleeping and can place calls exactly on
 * the boundary.
 */
#include "utils/log_throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace plovrek::utils::log {
namespace {

using namespace std::chrono_literals;
using Clock = LogThrottle::Clock;

TEST(LogThrottle, OneEventASecondCarriesTheCountHeldBackBeforeIt) {
  struct Step {
    Clock::duration at;
    std::optional<std::uint64_t> admitted;
  };
  // The calls at 1 and 999 ms are held back, so the one at 1000 ms reports 2. Two more are held
  // before 5000 ms, and 6000 ms, exactly one second on, is admitted with 0.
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
  // Callers held back while the admitted one takes the count are reported with it, not later.
  std::atomic<std::uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // This tests whether a value is present, not the count: an admitted call with 0 held back
        // still enters.
        if (auto held_back = throttle.admit(Clock::time_point(10s))) {
          ++admitted;
          reported += *held_back;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 1);
  const auto later = throttle.admit(Clock::time_point(11s));
  ASSERT_TRUE(later.has_value());
  // Of 40000 calls one was admitted, so 39999 must be split between its report and the later one,
  // however the threads interleaved.
  EXPECT_EQ(reported.load() + *later, std::uint64_t{kThreads * kEach - 1});
}

}  // namespace
}  // namespace plovrek::utils::log
