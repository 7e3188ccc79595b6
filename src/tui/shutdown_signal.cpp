#include "tui/shutdown_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace plovrek::tui {

namespace {

std::atomic<bool> g_installed{false};
volatile sig_atomic_t g_raised = 0;
int g_pipe[2] = {-1, -1};
struct sigaction g_previous_term {};
struct sigaction g_previous_hup {};

extern "C" void on_shutdown_signal(int) {
  const int saved = errno;
  g_raised = 1;
  const char byte = 1;
  (void)::write(g_pipe[1], &byte, 1);  // non-blocking: a full pipe is already readable
  errno = saved;
}

}  // namespace

std::expected<ShutdownSignal, error::IoError> ShutdownSignal::install() {
  if (g_installed.exchange(true)) {
    return std::unexpected(error::IoError::other("shutdown signal handler already installed"));
  }
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_installed = false;
    return std::unexpected(error::IoError::from_errno(errno));
  }
  g_raised = 0;
  struct sigaction action {};
  action.sa_handler = on_shutdown_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, &g_previous_term) != 0 ||
      ::sigaction(SIGHUP, &action, &g_previous_hup) != 0) {
    const int err = errno;
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_installed = false;
    return std::unexpected(error::IoError::from_errno(err));
  }
  return ShutdownSignal();
}

ShutdownSignal::~ShutdownSignal() {
  if (!active_) return;
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::sigaction(SIGHUP, &g_previous_hup, nullptr);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
  g_installed = false;
}

int ShutdownSignal::wake_fd() const { return g_pipe[0]; }

bool ShutdownSignal::raised() const { return g_raised != 0; }

}  // namespace plovrek::tui
