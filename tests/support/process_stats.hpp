#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace plovrek::testing {

// Calls `done` every `step` until it holds or `limit` passes; its last result.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

// A size field of /proc/PID/status ("VmHWM", the highest resident size so far, or "VmRSS") in
// bytes; 0 when it cannot be read.
std::size_t status_bytes(pid_t pid, std::string_view field);

// How much a process's resident growth is multiplied by in this build: ThreadSanitizer mirrors
// every byte the program touches in several bytes of shadow memory.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kResidentGrowthFactor = 8;
#else
inline constexpr std::size_t kResidentGrowthFactor = 1;
#endif

// Entries of /proc/PID/fd; -1 when the process is gone.
int open_descriptors(pid_t pid);

// Sockets with local port `port` in CLOSE-WAIT, from /proc/net/tcp and /proc/net/tcp6.
int close_wait_sockets(std::uint16_t port);

}  // namespace plovrek::testing
