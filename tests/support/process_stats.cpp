/*
 * Reads memory, descriptor and socket figures of a process from Linux's /proc, and polls a
 * condition against a deadline. Each reading opens its files afresh and keeps nothing between
 * calls.
 */
#include "tests/support/process_stats.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace plovrek::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  // A last check, since the condition may have come true during the final sleep; a limit of zero
  // also gets its one check here.
  return done();
}

std::size_t status_bytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    // With the colon in the prefix, a longer field name that begins the same does not match.
    if (!line.starts_with(prefix)) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::size_t kib = 0;
    fields >> kib;
    // The kernel reports kB: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152.
    return kib * 1024;
  }
  return 0;
}

int open_descriptors(pid_t pid) {
  std::error_code ec;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

int close_wait_sockets(std::uint16_t port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // An address reads like "0100007F:1F90": the hex digits after the colon are the port, here
      // 8080, and state 08 is CLOSE_WAIT.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "08") ++count;
    }
  }
  return count;
}

}  // namespace plovrek::testing
