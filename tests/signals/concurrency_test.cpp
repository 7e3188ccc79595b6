/*
 * Pins how the number of concurrent inference jobs is chosen and how the running jobs then divide
 * the processors. The resolver tests pass in stub processor counts and set the environment
 * variable themselves, so most expectations there do not depend on the host. The gate tests start
 * real jobs on a Runtime, pass them through a Semaphore and check afterwards that the permits have
 * come back. The team tests derive their expected sizes from omp_get_num_procs(), because the
 * split between a leading job and the others follows the machine.
 */
#include "signals/concurrency.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "signals/nn/threads.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/async/spawn.hpp"

namespace plovrek::signals::concurrency {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The probes return an optional so that a platform which cannot report its processors has a value
// of its own, nullopt. Passing one of these functions fixes the count whatever the host has.
std::optional<std::size_t> four_cpus() { return 4; }
std::optional<std::size_t> one_cpu() { return 1; }
std::optional<std::size_t> three_cpus() { return 3; }
std::optional<std::size_t> many_cpus() { return 64; }
std::optional<std::size_t> unknown_cpus() { return std::nullopt; }

TEST(ResolveInferenceConcurrencyTest, ConfiguredValueWinsSilently) {
  plovrek::testing::EnvGuard env;
  // This value would log a warning if it were parsed, so the empty log at the end shows that a
  // configured value is used without consulting the environment.
  env.set(kConcurrencyEnv, "abc");
  plovrek::testing::LogCapture logs;
  // 0 is raised to 1 and 5000 lowered to 1024, while 7 and 1024 pass unchanged. Clamping a
  // configured value logs nothing, unlike clamping one from the environment.
  for (auto [configured, expected] :
       {std::pair<std::size_t, std::size_t>{0, 1}, {1024, 1024}, {5000, 1024}, {7, 7}}) {
    EXPECT_EQ(resolve_inference_concurrency(configured, four_cpus), expected) << configured;
  }
  EXPECT_TRUE(logs.events().empty());
}

TEST(ResolveInferenceConcurrencyTest, EnvironmentValues) {
  plovrek::testing::EnvGuard env;
  // Surrounding white space is trimmed, including the no-break space U+00A0 and the ideographic
  // space U+3000, and a leading plus is accepted. The probe reports 4, so a result of 8 can only
  // come from the variable.
  for (const char* good : {"8", " 8 ", "8\n", "+8", "\u00a08\u3000"}) {
    env.set(kConcurrencyEnv, good);
    plovrek::testing::LogCapture logs;
    EXPECT_EQ(resolve_inference_concurrency(std::nullopt, four_cpus), 8u) << good;
    EXPECT_TRUE(logs.events().empty()) << good;
  }

  // The warning prints the value quoted and escaped, so a lone tab appears as a backslash and a t;
  // shown holds that printed form.
  struct Bad {
    std::string value;
    std::string shown;
  };
  // A variable that is set but empty still counts as invalid and warns. Thirty nines overflow a
  // 64-bit integer, and such a value is rejected like any other bad text instead of being clamped
  // to 1024.
  for (const Bad& bad : {Bad{"0", "\"0\""}, Bad{"", "\"\""}, Bad{"-1", "\"-1\""},
                         Bad{"abc", "\"abc\""}, Bad{"+", "\"+\""}, Bad{"\t", "\"\\t\""},
                         Bad{std::string(30, '9'), "\"" + std::string(30, '9') + "\""}}) {
    env.set(kConcurrencyEnv, bad.value);
    plovrek::testing::LogCapture logs;
    // The fallback passes 3 processors through unchanged, so a 3 here shows that the bad value had
    // no influence on the result.
    EXPECT_EQ(resolve_inference_concurrency(std::nullopt, three_cpus), 3u) << bad.value;
    auto events = logs.events();
    ASSERT_EQ(events.size(), 1u) << bad.value;
    EXPECT_EQ(events[0].level, utils::log::Level::Warn);
    EXPECT_EQ(events[0].target, "plovrek::signals::concurrency");
    EXPECT_EQ(events[0].message, "Ignoring invalid PLOVREK_MAX_INFERENCE_CONCURRENCY=" + bad.shown +
                                     "; using default inference concurrency");
  }

  // 2000 parses, so it is lowered to the limit with a warning and does not fall back to the
  // processor count, which would give 4.
  env.set(kConcurrencyEnv, "2000");
  {
    plovrek::testing::LogCapture logs;
    EXPECT_EQ(resolve_inference_concurrency(std::nullopt, four_cpus), 1024u);
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0].message,
              "PLOVREK_MAX_INFERENCE_CONCURRENCY=2000 exceeds the maximum of 1024; clamping");
  }
  // The limit itself is within range: 1024 gives the same result as 2000 but must not warn.
  env.set(kConcurrencyEnv, "1024");
  {
    plovrek::testing::LogCapture logs;
    EXPECT_EQ(resolve_inference_concurrency(std::nullopt, four_cpus), 1024u);
    EXPECT_TRUE(logs.events().empty());
  }
}

TEST(ResolveInferenceConcurrencyTest, ProcessorFallback) {
  plovrek::testing::EnvGuard env;
  // The fallback keeps the processor count between 2 and 4: 1 becomes 2, 3 stays 3 and 64 becomes
  // 4. An unknown count gives the lower bound, 2.
  EXPECT_EQ(resolve_inference_concurrency(std::nullopt, one_cpu), 2u);
  EXPECT_EQ(resolve_inference_concurrency(std::nullopt, three_cpus), 3u);
  EXPECT_EQ(resolve_inference_concurrency(std::nullopt, many_cpus), 4u);
  EXPECT_EQ(resolve_inference_concurrency(std::nullopt, unknown_cpus), 2u);
  // The real probe depends on the host, so only its presence and a lower bound can be checked.
  auto real = available_parallelism();
  ASSERT_TRUE(real.has_value());
  EXPECT_GE(*real, 1u);
}

TEST(BuildInferenceSemaphoreTest, LogsTheLimit) {
  plovrek::testing::LogCapture logs;
  auto sem = build_inference_semaphore(3);
  EXPECT_EQ(sem->capacity(), 3u);
  EXPECT_EQ(sem->available(), 3u);
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].level, utils::log::Level::Info);
  EXPECT_EQ(logs.events()[0].target, "plovrek::signals::concurrency");
  EXPECT_EQ(logs.events()[0].message, "Inference concurrency limit set to 3");
}

// However many jobs run, the lead's team and the others' single threads together fill the
// processors (one thread each when the jobs outnumber them).
TEST(InferenceTeamTest, TheLeadAndTheOthersFillTheProcessors) {
  plovrek::testing::EnvGuard env;
  // The variable caps the lead's team, so a value exported by the host would break the sums below.
  env.unset("OMP_NUM_THREADS");
  const int procs = omp_get_num_procs();
  // The loop runs two past the processor count to reach the crowded case. With 8 processors, 3
  // jobs give the lead 6 threads beside 2 single ones, and 10 jobs give it 1 beside 9.
  for (std::size_t jobs = 1; jobs <= static_cast<std::size_t>(procs) + 2; ++jobs) {
    const int others = static_cast<int>(jobs) - 1;
    EXPECT_EQ(nn::team_size_for(jobs, false), 1) << jobs;
    EXPECT_EQ(nn::team_size_for(jobs, true) + others, std::max(procs, static_cast<int>(jobs)))
        << jobs;
  }
}

// One lead at a time; a claim given up, or moved from, frees it for the next.
TEST(InferenceTeamTest, OneLeadAtATime) {
  auto first = nn::LeadClaim::try_take();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(nn::LeadClaim::try_take().has_value());
  {
    // The moved-from optional still holds a claim object, but that object no longer owns the lead.
    // When moved leaves the block the lead is freed, although first is still in scope.
    auto moved = std::move(first);
    EXPECT_FALSE(nn::LeadClaim::try_take().has_value());
  }
  EXPECT_TRUE(nn::LeadClaim::try_take().has_value());
}

TEST(RunGatedBlockingTest, OnePermitSerialisesJobs) {
  // Eight threads for one permit leave the semaphore as the only thing that can hold jobs back;
  // with a single thread the peak would be 1 even without a gate.
  utils::async::Runtime rt({.inference_threads = 8});
  auto sem = utils::async::Semaphore::create(1);
  std::atomic<int> inside{0}, peak{0};
  rt.block_on([](utils::async::Runtime& r, std::shared_ptr<utils::async::Semaphore> s,
                 std::atomic<int>& in, std::atomic<int>& top) -> asio::awaitable<void> {
    std::vector<utils::async::JoinHandle<int>> jobs;
    for (int i = 0; i < 16; ++i) {
      // The lambda temporary dies at the end of this statement while its coroutine may still be
      // running. Its state is therefore passed as parameters, which live in the coroutine frame,
      // and not as captures, which would dangle.
      jobs.push_back(
          utils::async::spawn(r.executor(),
                              [](std::shared_ptr<utils::async::Semaphore> s2, std::atomic<int>& in2,
                                 std::atomic<int>& top2, int n) -> asio::awaitable<int> {
                                auto out = co_await run_gated_blocking(s2, [&in2, &top2, n] {
                                  int now = ++in2;
                                  int seen = top2.load();
                                  // Raises the peak to now unless another job has already stored
                                  // as much. A failed exchange reloads seen, so the loop ends once
                                  // the stored peak is at least now.
                                  while (now > seen && !top2.compare_exchange_weak(seen, now)) {
                                  }
                                  // Staying inside for a moment gives overlapping jobs time to
                                  // meet and show up in the peak.
                                  std::this_thread::sleep_for(2ms);
                                  --in2;
                                  return n;
                                });
                                co_return *out;
                              }(s, in, top, i)));
    }
    for (int i = 0; i < 16; ++i) EXPECT_EQ(*co_await jobs[i].join(), i);
  }(rt, sem, inside, peak));
  EXPECT_EQ(peak.load(), 1);
  EXPECT_EQ(sem->available(), 1u);
}

TEST(RunGatedBlockingTest, ThrowingJobReturnsItsPermit) {
  utils::async::Runtime rt({.inference_threads = 2});
  auto sem = utils::async::Semaphore::create(1);
  // The exception does not leave block_on: it comes back as the error of the result, with its text
  // after the prefix "task panicked: ".
  auto failed = rt.block_on(
      run_gated_blocking(sem, []() -> int { throw std::runtime_error("inference blew up"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "task panicked: inference blew up");
  EXPECT_EQ(sem->available(), 1u);
  // There is only one permit, so if the throwing job had kept it, this call would wait for it and
  // never run its job.
  auto next = rt.block_on(run_gated_blocking(sem, [] { return 2; }));
  EXPECT_EQ(next.value(), 2);

  // A null semaphore means no gate: the job simply runs.
  auto ungated = rt.block_on(run_gated_blocking(nullptr, [] { return 3; }));
  EXPECT_EQ(ungated.value(), 3);
}

TEST(InferenceTeamTest, TheLeadGetsWhatTheOthersLeaveUnderTheCap) {
  const int procs = omp_get_num_procs();
  struct Case {
    const char* omp_num_threads;  // nullptr: unset
    std::size_t jobs;
    int team;
  };
  // With 8 processors, 2 jobs leave the lead 7 threads and 24 jobs leave it 1. No jobs counts as
  // one. Of the list "2,1" the first entry is the cap, a cap of 64 changes nothing, and "junk" is
  // treated as unset.
  const Case cases[] = {
      {nullptr, 1, procs},
      {nullptr, 2, std::max(1, procs - 1)},
      {nullptr, static_cast<std::size_t>(procs) * 3, 1},
      {nullptr, 0, procs},
      {"1", 1, 1},
      {"2,1", 1, std::min(2, procs)},
      {"64", 2, std::max(1, procs - 1)},
      {"junk", 1, procs},
  };
  for (const Case& c : cases) {
    plovrek::testing::EnvGuard env;
    if (c.omp_num_threads) {
      env.set("OMP_NUM_THREADS", c.omp_num_threads);
    } else {
      // The host may export the variable, so a null entry has to remove it.
      env.unset("OMP_NUM_THREADS");
    }
    EXPECT_EQ(nn::team_size_for(c.jobs), c.team)
        << (c.omp_num_threads ? c.omp_num_threads : "unset") << " " << c.jobs;
  }
}

// A lone job gets every processor whatever the permit count; of two at once, the first leads
// with all but one and the other runs on one; every processor comes back when they end.
TEST(RunGatedBlockingTest, JobsShareTheProcessorsAmongThoseRunning) {
  plovrek::testing::EnvGuard env;
  env.unset("OMP_NUM_THREADS");
  const int procs = omp_get_num_procs();
  // The latches below block the threads that run the jobs, so both two threads and two permits are
  // needed; with one of either, the first job would wait for the second without end.
  utils::async::Runtime rt({.inference_threads = 2});
  auto sem = utils::async::Semaphore::create(2);
  const auto lone = [](std::shared_ptr<utils::async::Semaphore> s) -> asio::awaitable<int> {
    auto out = co_await run_gated_blocking(s, [] { return omp_get_max_threads(); });
    co_return *out;
  };
  EXPECT_EQ(rt.block_on(lone(sem)), procs);

  // Both jobs are running before either sizes its team, and neither ends before both have.
  std::latch started(2), sized(2);
  const auto both = [](utils::async::Runtime& r, std::shared_ptr<utils::async::Semaphore> s,
                       std::latch& in, std::latch& done) -> asio::awaitable<std::pair<int, int>> {
    auto one = [](std::shared_ptr<utils::async::Semaphore> s2, std::latch& in2,
                  std::latch& done2) -> asio::awaitable<int> {
      auto out = co_await run_gated_blocking(s2, [&in2, &done2] {
        in2.arrive_and_wait();
        // A job may have received its team while it was still alone, so the size is worked out
        // again once both have arrived.
        nn::refresh_team();
        const int team = omp_get_max_threads();
        done2.arrive_and_wait();
        return team;
      });
      co_return *out;
    };
    auto a = utils::async::spawn(r.executor(), one(s, in, done));
    auto b = utils::async::spawn(r.executor(), one(s, in, done));
    const int first = *co_await a.join();
    co_return std::pair{first, *co_await b.join()};
  };
  const auto [a, b] = rt.block_on(both(rt, sem, started, sized));
  // With 8 processors the teams are 7 and 1; with a single one both get 1, hence the lower bound
  // of 2. Which job leads is left open, so the smaller team is checked and not a fixed one.
  EXPECT_EQ(a + b, std::max(2, procs));
  EXPECT_EQ(std::min(a, b), 1);
  // A job still counted after its end would take a processor away from the lone job that follows.
  EXPECT_EQ(nn::running_jobs(), 0u);
  EXPECT_EQ(rt.block_on(lone(sem)), procs);
}

}  // namespace
}  // namespace plovrek::signals::concurrency
