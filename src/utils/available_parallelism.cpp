/*
 * Counts the CPUs in the calling thread's affinity mask; a failed call or an empty mask gives no
 * value, which the second function turns into the fallback.
 */
#include "utils/available_parallelism.hpp"

#include <sched.h>

namespace plovrek::utils {

std::optional<std::size_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

std::size_t available_parallelism_or(std::size_t fallback) {
  return available_parallelism().value_or(fallback);
}

}  // namespace plovrek::utils
