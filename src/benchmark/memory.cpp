/*
 * Multiplies the resident page count, the second number in statm, by the system's page size; the
 * first number is read only to get past it.
 */
#include "benchmark/memory.hpp"

#include <unistd.h>

#include <fstream>

namespace plovrek::benchmark {

std::expected<std::uint64_t, std::string> get_current_rss_mb() {
  const auto failed = std::unexpected(std::string("Failed to get process memory"));
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return failed;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return failed;
  // Shifting by 20 divides by 1048576: 25600 pages of 4096 bytes give 100.
  return (resident_pages * static_cast<std::uint64_t>(page_size)) >> 20;
}

}  // namespace plovrek::benchmark
