#include "metrics/thread_cells.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/exposition.hpp"
#include "metrics/metric.hpp"
#include "metrics/registry.hpp"

namespace plovrek::metrics {
namespace {

MetricOpts cell_opts(std::string name, std::vector<std::string> labels = {},
                     std::vector<double> buckets = {}) {
  return MetricOpts{std::move(name), "help text", std::move(labels), std::move(buckets)};
}

template <class... V>
std::array<std::string_view, sizeof...(V)> values(V... v) {
  return {std::string_view(v)...};
}

// Writers on several threads while a reader gathers and writes the exposition: every read sees
// whole updates that never go backwards, and once the writers have exited (their cells folded
// into the series) the totals are exact.
TEST(ThreadCells, ReadsDuringUpdatesGrowAndEndExact) {
  constexpr int kThreads = 4;
  constexpr int kUpdates = 20000;
  Registry registry;
  auto counter = CounterVec::create(cell_opts("cells_total", {"k"}));
  auto hist = HistogramVec::create(cell_opts("cells_seconds", {"k"}, {1.0}));
  auto level = Gauge::create(cell_opts("cells_level"));
  ASSERT_TRUE(counter && hist && level);
  ASSERT_TRUE(registry.register_metric(*counter));
  ASSERT_TRUE(registry.register_metric(*hist));
  ASSERT_TRUE(registry.register_metric(*level));

  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        counter->inc(values("one"));
        hist->observe(values("one"), i % 2 == 0 ? 0.5 : 2.0);
        level->add(1.0);
        level->add(-1.0);
      }
      running.fetch_sub(1);
    });
  }
  double last = 0.0;
  std::uint64_t last_count = 0;
  while (running.load() > 0) {
    const std::string text = encode_text(registry.gather());
    ASSERT_FALSE(text.empty());
    const double now = counter->get(values("one")).value_or(0.0);
    EXPECT_GE(now, last);
    EXPECT_LE(now, double{kThreads} * kUpdates);
    last = now;
    if (auto data = hist->get(values("one"))) {
      EXPECT_GE(data->count, last_count);
      EXPECT_LE(data->buckets.back().cumulative_count, data->count);
      last_count = data->count;
    }
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(counter->get(values("one")), double{kThreads} * kUpdates);
  auto data = hist->get(values("one"));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->count, std::uint64_t{kThreads} * kUpdates);
  EXPECT_EQ(data->buckets[0].cumulative_count, std::uint64_t{kThreads} * kUpdates / 2);
  EXPECT_EQ(data->sum, kThreads * (kUpdates / 2) * 2.5);
  EXPECT_EQ(level->get(), 0.0);
}

// Adds one to a counter when its thread exits, after that thread's cells were folded.
struct LateIncrement {
  const CounterVec* counter = nullptr;
  ~LateIncrement() {
    if (counter != nullptr) counter->inc(values("late"));
  }
};

TEST(ThreadCells, ExitingThreadsKeepTheirCounts) {
  auto counter = CounterVec::create(cell_opts("exit_total", {"k"}));
  auto level = Gauge::create(cell_opts("exit_level"));
  ASSERT_TRUE(counter && level);
  for (int round = 0; round < 3; ++round) {
    std::thread([&] {
      // Made before the thread's first update, so destroyed after its cells are folded.
      thread_local LateIncrement late;
      late.counter = &*counter;
      counter->inc(values("late"));
      level->add(2.0);
    }).join();
  }
  EXPECT_EQ(counter->get(values("late")), 6.0);
  EXPECT_EQ(level->get(), 6.0);
  level->set(1.5);
  EXPECT_EQ(level->get(), 1.5);
  level->add(1.0);
  EXPECT_EQ(level->get(), 2.5);
}

// A metric destroyed while a thread that updated it lives on: the thread's exit leaves the
// destroyed series alone, and a metric made afterwards starts from nothing.
TEST(ThreadCells, MetricDestroyedBeforeItsWritersExit) {
  std::optional<CounterVec> counter = *CounterVec::create(cell_opts("gone_total", {"k"}));
  std::atomic<int> step{0};
  std::thread writer([&] {
    counter->inc(values("a"));
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    auto fresh = CounterVec::create(cell_opts("gone_total", {"k"}));
    EXPECT_EQ(fresh->get(values("a")), std::nullopt);
    fresh->inc(values("a"));
    EXPECT_EQ(fresh->get(values("a")), 1.0);
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_EQ(counter->get(values("a")), 1.0);
  counter.reset();
  step = 2;
  writer.join();
}

}  // namespace
}  // namespace plovrek::metrics
