#pragma once

namespace plovrek::signals::nn {

// Sizes the calling thread's OpenMP team from OMP_NUM_THREADS, once per thread.
// libgomp reads the variable only when it loads, and omp_set_num_threads affects only
// the thread that calls it, so a cap set at start-up (PLOVREK_INFERENCE_THREADS writes
// OMP_NUM_THREADS) would otherwise never reach the blocking-pool threads that run
// inference.
void apply_thread_setting();

}  // namespace plovrek::signals::nn
