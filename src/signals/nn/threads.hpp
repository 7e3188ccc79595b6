#pragma once

#include <cstddef>
#include <optional>
#include <utility>

namespace plovrek::signals::nn {

// Sizes the calling thread's OpenMP team from OMP_NUM_THREADS, once per thread, unless
// refresh_team has sized it already. libgomp reads the variable only when it loads, and
// omp_set_num_threads affects only the thread that calls it, so a cap set at start-up
// (PLOVREK_INFERENCE_THREADS writes OMP_NUM_THREADS) would otherwise never reach the
// blocking-pool threads that run inference.
void apply_thread_setting();

// The team of one inference job when `concurrent_jobs` run at once, at most the first entry of
// OMP_NUM_THREADS when that is set: the lead job takes the processors the others leave (a lone
// job all of them), every other job one. One wide team and single-threaded others fill the
// processors without outnumbering them, and keep at most one wide team docked: libgomp counts
// an idle team's threads as busy, and once the teams docked on the inference threads add up to
// more threads than processors, every team spins only briefly and each parallel region of a pass
// wakes its threads through the kernel again (a lone request ran at half its speed).
int team_size_for(std::size_t concurrent_jobs, bool lead = true);

// How many single-threaded shares a job running on the calling thread splits a batch of `items`
// independent inputs into (at most one an input), when `slots` jobs may run at once (the permit
// count). Shares need no barrier: under load they fill the processors at one thread's cost per
// input, where a wide team spins at every barrier of a pass. A job other than the lead takes its
// part of the processors (processors / slots), or every processor no job uses yet; the lead
// takes its team when other jobs run, and runs alone as one pass on the whole team. A share
// counts as a running job (JobScope), so the lead's team shrinks to leave the shares their
// processors. Outside a JobScope: one.
std::size_t shares_for(std::size_t items, std::size_t slots);

// The claim of the lead: at most one exists at a time. The job that holds it runs on the
// inference lead thread with the wide team.
class LeadClaim {
 public:
  // The claim, when no other is held.
  static std::optional<LeadClaim> try_take();
  LeadClaim(LeadClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  LeadClaim& operator=(LeadClaim&&) = delete;
  ~LeadClaim();

 private:
  LeadClaim() : held_(true) {}
  bool held_;
};

// Marks an inference job running on the calling thread for as long as it lives (nested scopes
// count once); refresh_team sizes its team with team_size_for(running_jobs(), lead).
class JobScope {
 public:
  explicit JobScope(bool lead);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  bool counted_;
};

// The inference jobs running now (live JobScopes).
std::size_t running_jobs();

// The processors no running job (JobScope) counts on now.
std::size_t idle_processors();

// Inside a JobScope, sizes the calling thread's team to team_size_for(running_jobs(), lead);
// elsewhere does what apply_thread_setting does. Encoders call it before each layer, so a job's
// team follows the load while it runs.
void refresh_team();

// Makes a short spin libgomp's default: unless OMP_WAIT_POLICY or GOMP_SPINCOUNT is set, sets
// GOMP_SPINCOUNT to kTeamSpinRounds and starts the program again in this process (`argv` as main
// got it). libgomp's own default spins an idle team thread up to 300,000 rounds before it sleeps:
// when other work holds the cores, the spinning threads keep them while every barrier waits for
// threads that are not running. Sleeping at once instead wakes every thread through the kernel
// at each of a pass's parallel regions, which cost a short text most of its time on a team of
// four. A few hundred microseconds of spinning bridges the gaps inside a pass and lets
// the threads sleep soon after it. libgomp reads the setting only when it loads, before main, so
// nothing later can change it. Call first thing in main; returns when nothing is to be done or
// the restart failed.
inline constexpr const char* kTeamSpinRounds = "10000";
void restart_with_short_spin(char** argv);

}  // namespace plovrek::signals::nn
