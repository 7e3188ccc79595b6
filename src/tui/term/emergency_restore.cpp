/*
 * Holds one process-wide copy of the terminal settings and two descriptors, so they can be put
 * back without reaching any object. An atomic flag publishes them on arming and is taken down by
 * the first restore.
 */
#include "tui/term/emergency_restore.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace plovrek::tui::term {

namespace {

// Written before `g_armed` is set and read only after it is seen set.
termios g_original{};
int g_input_fd = -1;
int g_output_fd = -1;
std::atomic<bool> g_armed{false};

}  // namespace

void arm_emergency_restore(int input_fd, const termios& original, int output_fd) {
  g_original = original;
  g_input_fd = input_fd;
  g_output_fd = output_fd;
  g_armed.store(true, std::memory_order_release);
}

void disarm_emergency_restore() { g_armed.store(false, std::memory_order_release); }

void emergency_restore() noexcept {
  // The exchange lets one caller through per arming; its acquire side pairs with the release
  // store, so the fields are seen fully written.
  if (!g_armed.exchange(false, std::memory_order_acq_rel)) return;
  (void)::tcsetattr(g_input_fd, TCSANOW, &g_original);
  static constexpr char kBytes[] = "\x1b[?25h\x1b[?1049l";
  const char* p = kBytes;
  std::size_t left = sizeof(kBytes) - 1;
  while (left > 0) {
    ssize_t n = ::write(g_output_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace plovrek::tui::term
