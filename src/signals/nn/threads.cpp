#include "src/signals/nn/threads.hpp"

#include <omp.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace plovrek::signals::nn {

void apply_thread_setting() {
  thread_local bool applied = false;
  if (applied) return;
  applied = true;
  const char* value = std::getenv("OMP_NUM_THREADS");
  if (value == nullptr) return;
  // The first entry of a nested list ("4,2") sizes the outer team.
  int threads = 0;
  const char* end = value + std::strlen(value);
  const auto [rest, error] = std::from_chars(value, end, threads);
  if (error == std::errc() && threads > 0 && (rest == end || *rest == ',')) {
    omp_set_num_threads(threads);
  }
}

}  // namespace plovrek::signals::nn
