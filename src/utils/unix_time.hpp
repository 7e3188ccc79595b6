#pragma once

#include <cstdint>

namespace plovrek::utils {

// Whole seconds since the Unix epoch by the system clock; 0 for a clock set before 1970.
std::uint64_t unix_seconds_now();

}  // namespace plovrek::utils
