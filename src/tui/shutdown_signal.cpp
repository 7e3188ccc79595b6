#include "tui/shutdown_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace plovrek::tui {

namespace {

std::atomic<bool> g_installed{false};
std::atomic<bool> g_raised{false};  // lock-free, so the handler may set it
// The self-pipe, made by the first install and kept for the life of the process: a handler
// still running on another thread when the handlers are taken away must never write to a closed
// descriptor, or to another file that has taken its number since.
std::atomic<int> g_read_end{-1};
std::atomic<int> g_write_end{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
struct sigaction g_previous_term {};
struct sigaction g_previous_hup {};

extern "C" void on_shutdown_signal(int) {
  const int saved = errno;
  g_raised.store(true, std::memory_order_relaxed);
  const char byte = 1;
  // Non-blocking: a full pipe is already readable.
  (void)::write(g_write_end.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

// The pipe, made on first use; emptied of the bytes of an earlier install's signals.
bool prepare_pipe() {
  if (g_read_end.load() < 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_read_end.store(ends[0]);
    g_write_end.store(ends[1]);
    return true;
  }
  char bytes[64];
  while (::read(g_read_end.load(), bytes, sizeof bytes) > 0) {
  }
  return true;
}

}  // namespace

std::expected<ShutdownSignal, error::IoError> ShutdownSignal::install() {
  if (g_installed.exchange(true)) {
    return std::unexpected(error::IoError::other("shutdown signal handler already installed"));
  }
  if (!prepare_pipe()) {
    g_installed = false;
    return std::unexpected(error::IoError::from_errno(errno));
  }
  g_raised.store(false);
  struct sigaction action {};
  action.sa_handler = on_shutdown_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, &g_previous_term) != 0 ||
      ::sigaction(SIGHUP, &action, &g_previous_hup) != 0) {
    const int err = errno;
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    g_installed = false;
    return std::unexpected(error::IoError::from_errno(err));
  }
  return ShutdownSignal();
}

ShutdownSignal::~ShutdownSignal() {
  if (!active_) return;
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::sigaction(SIGHUP, &g_previous_hup, nullptr);
  g_installed = false;
}

int ShutdownSignal::wake_fd() const { return g_read_end.load(); }

bool ShutdownSignal::raised() const { return g_raised.load(); }

}  // namespace plovrek::tui
