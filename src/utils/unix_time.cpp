/*
 * Reads the system clock in whole seconds, clamping a negative count before it would wrap as
 * unsigned.
 */
#include "utils/unix_time.hpp"

#include <chrono>

namespace plovrek::utils {

std::uint64_t unix_seconds_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace plovrek::utils
