#pragma once

#include <cstddef>
#include <limits>

namespace plovrek::signals::nn {

// Sizes the calling thread's OpenMP team from OMP_NUM_THREADS, once per thread, unless
// refresh_team has sized it already. libgomp reads the variable only when it loads, and
// omp_set_num_threads affects only the thread that calls it, so a cap set at start-up
// (PLOVREK_INFERENCE_THREADS writes OMP_NUM_THREADS) would otherwise never reach the
// blocking-pool threads that run inference.
void apply_thread_setting();

// The team of one inference job when `concurrent_jobs` run at once: the processors divided
// among the jobs, at least 1, and at most the first entry of OMP_NUM_THREADS when that is set.
// The jobs in the slots below the remainder take one processor more each, so that the teams
// together fill the processors and never outnumber them. Teams larger than their share only wait
// for each other at every barrier.
int team_size_for(std::size_t concurrent_jobs,
                  std::size_t slot = std::numeric_limits<std::size_t>::max());

// Marks an inference job running on the calling thread for as long as it lives (nested scopes
// count once). The jobs running at once share the processors: refresh_team gives each its share
// of the moment, so a lone job gets every processor and a full gate one share each. A job holds
// the lowest slot free while it runs.
class JobScope {
 public:
  JobScope();
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  bool counted_;
};

// The inference jobs running now (live JobScopes).
std::size_t running_jobs();

// Inside a JobScope, sizes the calling thread's team to team_size_for(running_jobs(), its slot);
// elsewhere
// does what apply_thread_setting does. Encoders call it before each layer, so a job's team
// follows the load while it runs.
void refresh_team();

// Makes a short spin libgomp's default: unless OMP_WAIT_POLICY or GOMP_SPINCOUNT is set, sets
// GOMP_SPINCOUNT to kTeamSpinRounds and starts the program again in this process (`argv` as main
// got it). libgomp's own default spins an idle team thread up to 300,000 rounds before it sleeps:
// when other work holds the cores, the spinning threads keep them while every barrier waits for
// threads that are not running. Sleeping at once instead wakes every thread through the kernel
// at each of a pass's parallel regions, which cost a short text up to 40 % of its time on a
// team of four. A few hundred microseconds of spinning bridges the gaps inside a pass and lets
// the threads sleep soon after it. libgomp reads the setting only when it loads, before main, so
// nothing later can change it. Call first thing in main; returns when nothing is to be done or
// the restart failed.
inline constexpr const char* kTeamSpinRounds = "10000";
void restart_with_short_spin(char** argv);

}  // namespace plovrek::signals::nn
