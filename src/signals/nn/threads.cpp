#include "signals/nn/threads.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace plovrek::signals::nn {

namespace {

// The team size this thread was given; 0 until one of the functions below runs on it.
thread_local int t_team = 0;
// Whether a JobScope is live on this thread, and the slot it holds (kNoSlot: none).
constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
thread_local bool t_in_job = false;
thread_local std::size_t t_slot = kNoSlot;
std::atomic<std::size_t> g_running_jobs{0};
// The slots held by running jobs, one bit each: the jobs in the lowest slots take the processors
// that do not divide evenly among them.
std::atomic<std::uint64_t> g_slots{0};

std::size_t take_slot() {
  std::uint64_t held = g_slots.load(std::memory_order_relaxed);
  for (;;) {
    const auto slot = static_cast<std::size_t>(std::countr_one(held));
    if (slot >= 64) return kNoSlot;
    if (g_slots.compare_exchange_weak(held, held | (std::uint64_t{1} << slot),
                                      std::memory_order_relaxed)) {
      return slot;
    }
  }
}

// The first entry of OMP_NUM_THREADS ("4,2" sizes the outer team with 4), when valid.
std::optional<int> thread_cap() {
  const char* value = std::getenv("OMP_NUM_THREADS");
  if (value == nullptr) return std::nullopt;
  int threads = 0;
  const char* end = value + std::strlen(value);
  const auto [rest, error] = std::from_chars(value, end, threads);
  if (error != std::errc() || threads <= 0 || (rest != end && *rest != ',')) return std::nullopt;
  return threads;
}

void set_team(int threads) {
  if (t_team == threads) return;
  t_team = threads;
  omp_set_num_threads(threads);
}

}  // namespace

void apply_thread_setting() {
  if (t_team != 0) return;
  if (auto cap = thread_cap()) {
    set_team(*cap);
  } else {
    t_team = omp_get_max_threads();
  }
}

int team_size_for(std::size_t concurrent_jobs, std::size_t slot) {
  const auto processors = static_cast<std::size_t>(std::max(1, omp_get_num_procs()));
  const std::size_t jobs = std::max<std::size_t>(1, concurrent_jobs);
  std::size_t share = std::max<std::size_t>(1, processors / jobs);
  if (jobs <= processors && slot < processors % jobs) ++share;
  const auto cap = thread_cap();
  return cap ? std::min(*cap, static_cast<int>(share)) : static_cast<int>(share);
}

JobScope::JobScope() : counted_(!t_in_job) {
  if (!counted_) return;
  t_in_job = true;
  t_slot = take_slot();
  g_running_jobs.fetch_add(1, std::memory_order_relaxed);
}

JobScope::~JobScope() {
  if (!counted_) return;
  g_running_jobs.fetch_sub(1, std::memory_order_relaxed);
  if (t_slot != kNoSlot) {
    g_slots.fetch_and(~(std::uint64_t{1} << t_slot), std::memory_order_relaxed);
  }
  t_slot = kNoSlot;
  t_in_job = false;
}

std::size_t running_jobs() { return g_running_jobs.load(std::memory_order_relaxed); }

void refresh_team() {
  if (t_in_job) {
    set_team(team_size_for(running_jobs(), t_slot));
  } else {
    apply_thread_setting();
  }
}

void restart_with_short_spin(char** argv) {
  if (argv == nullptr || argv[0] == nullptr) return;
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return;
  if (::setenv("GOMP_SPINCOUNT", kTeamSpinRounds, 0) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not restarted: run on with libgomp's own policy.
}

}  // namespace plovrek::signals::nn
