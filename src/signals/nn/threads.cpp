#include "signals/nn/threads.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace plovrek::signals::nn {

namespace {

// The team size this thread was given; 0 until one of the functions below runs on it.
thread_local int t_team = 0;
// Whether a JobScope is live on this thread, and whether its job is the lead.
thread_local bool t_in_job = false;
thread_local bool t_lead = false;
std::atomic<std::size_t> g_running_jobs{0};
std::atomic<bool> g_lead_claimed{false};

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

std::size_t processor_count() { return static_cast<std::size_t>(std::max(1, omp_get_num_procs())); }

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

int team_size_for(std::size_t concurrent_jobs, bool lead) {
  const std::size_t processors = processor_count();
  const std::size_t others = std::max<std::size_t>(1, concurrent_jobs) - 1;
  const std::size_t team = lead && others < processors ? processors - others : 1;
  const auto cap = thread_cap();
  return cap ? std::min(*cap, static_cast<int>(team)) : static_cast<int>(team);
}

std::size_t shares_for(std::size_t items, std::size_t slots) {
  if (!t_in_job || items < 2) return 1;
  const std::size_t running = running_jobs();
  std::size_t part = 1;
  if (t_lead) {
    // Alone, the lead's batch runs as one pass on the whole team; beside other jobs its team is
    // what they leave, and single-threaded shares use it without barriers.
    if (running == 1) return 1;
    part = static_cast<std::size_t>(team_size_for(running, true));
  } else {
    part = std::max<std::size_t>(1, processor_count() / std::max<std::size_t>(1, slots));
    // Processors no job uses yet go to this one too; the lead's team shrinks to make room.
    part = std::max(part, idle_processors() + 1);
    if (const auto cap = thread_cap()) part = std::min(part, static_cast<std::size_t>(*cap));
  }
  return std::min(items, part);
}

std::optional<LeadClaim> LeadClaim::try_take() {
  bool expected = false;
  if (!g_lead_claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return std::nullopt;
  }
  return LeadClaim();
}

LeadClaim::~LeadClaim() {
  if (held_) g_lead_claimed.store(false, std::memory_order_release);
}

JobScope::JobScope(bool lead) : counted_(!t_in_job) {
  if (!counted_) return;
  t_in_job = true;
  t_lead = lead;
  g_running_jobs.fetch_add(1, std::memory_order_relaxed);
}

JobScope::~JobScope() {
  if (!counted_) return;
  g_running_jobs.fetch_sub(1, std::memory_order_relaxed);
  t_lead = false;
  t_in_job = false;
}

std::size_t running_jobs() { return g_running_jobs.load(std::memory_order_relaxed); }

std::size_t idle_processors() {
  const std::size_t processors = processor_count();
  const std::size_t running = running_jobs();
  return running < processors ? processors - running : 0;
}

void refresh_team() {
  if (t_in_job) {
    set_team(team_size_for(running_jobs(), t_lead));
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
