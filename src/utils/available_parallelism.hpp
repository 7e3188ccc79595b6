#pragma once

#include <cstddef>
#include <optional>

namespace plovrek::utils {

// Processors this process may run on (sched_getaffinity, so `taskset` and container CPU limits
// count), when that can be read. std::thread::hardware_concurrency ignores the mask.
std::optional<std::size_t> available_parallelism();

// available_parallelism(), or `fallback` when it cannot be read.
std::size_t available_parallelism_or(std::size_t fallback);

}  // namespace plovrek::utils
