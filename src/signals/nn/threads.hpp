#pragma once

#include <cstddef>

namespace plovrek::signals::nn {

// Sizes the calling thread's OpenMP team from OMP_NUM_THREADS, once per thread, unless
// apply_team_size has sized it already. libgomp reads the variable only when it loads, and
// omp_set_num_threads affects only the thread that calls it, so a cap set at start-up
// (PLOVREK_INFERENCE_THREADS writes OMP_NUM_THREADS) would otherwise never reach the
// blocking-pool threads that run inference.
void apply_thread_setting();

// The team of one inference job when up to `concurrent_jobs` run at once: the processors
// divided among the jobs, at least 1, and at most the first entry of OMP_NUM_THREADS when that
// is set. Teams larger than their share only wait for each other at every barrier.
int team_size_for(std::size_t concurrent_jobs);

// Sizes the calling thread's OpenMP team to team_size_for(concurrent_jobs).
void apply_team_size(std::size_t concurrent_jobs);

}  // namespace plovrek::signals::nn
