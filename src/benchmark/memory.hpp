#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace plovrek::benchmark {

// Resident memory of this process in MiB (rounded down), from /proc/self/statm; fails with
// "Failed to get process memory".
std::expected<std::uint64_t, std::string> get_current_rss_mb();

}  // namespace plovrek::benchmark
