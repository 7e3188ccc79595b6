/*
 * Runs the terminal guard, the shutdown signal and the event handler against real kernel objects:
 * a pseudo-terminal, pipes and raised signals. The guard tests save the terminal settings, let a
 * guard come and go, then compare the settings and the bytes that reached the screen. The signal
 * test polls a wake descriptor, and the handler test feeds bytes into pipes and blocks on one
 * event at a time. Order matters, since a drain is expected to hold just what was written since
 * the previous one.
 */
#include "tui/event.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tests/tui/pty.hpp"
#include "tui/shutdown_signal.hpp"
#include "tui/term/terminal.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::tui {
namespace {

using namespace std::chrono_literals;

using testing::Pty;
using testing::same_modes;

TEST(TerminalGuard, EntersRawModeAndTheAlternateScreenThenRestoresBoth) {
  Pty pty;
  const termios before = pty.settings();
  {
    auto guard = TerminalGuard::create(pty.slave(), pty.slave());
    ASSERT_TRUE(guard.has_value()) << guard.error().text;
    EXPECT_EQ(pty.settings().c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(pty.drain(), "\x1b[?1049h");
    // Both the moved-from guard and `moved` are destroyed at the closing brace, yet the drain
    // after it must hold the leave sequence exactly once. The move therefore has to hand over the
    // duty to restore.
    TerminalGuard moved = std::move(*guard);
  }
  EXPECT_TRUE(same_modes(pty.settings(), before));
  EXPECT_EQ(pty.drain(), "\x1b[?1049l");
}

TEST(TerminalGuard, FailedScreenWriteSwitchesRawModeOffAgain) {
  Pty pty;
  const termios before = pty.settings();
  // Writes to a descriptor opened read-only fail, so the screen switch cannot be sent although the
  // slave is a working terminal. No guard is returned to undo raw mode, so create itself must
  // leave the modes as they were.
  const int read_only = ::open("/dev/null", O_RDONLY);
  auto guard = TerminalGuard::create(pty.slave(), read_only);
  ::close(read_only);
  ASSERT_FALSE(guard.has_value());
  EXPECT_TRUE(same_modes(pty.settings(), before));
}

TEST(TerminalGuard, NoTerminalIsAnErrorAndNothingIsWritten) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto guard = TerminalGuard::create(fds[0], fds[1]);
  EXPECT_FALSE(guard.has_value());
  ::close(fds[1]);
  // With the write end closed, reading an empty pipe returns 0 at once instead of blocking; a
  // stray byte would make it return 1.
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);  // nothing was written
  ::close(fds[0]);
}

TEST(TerminalGuard, ExceptionInADrawUnwindsViewThenGuard) {
  Pty pty;
  const termios before = pty.settings();
  try {
    auto guard = TerminalGuard::create(pty.slave(), pty.slave());
    ASSERT_TRUE(guard.has_value());
    // Declared after the guard, so unwinding destroys the view first. That gives the order checked
    // below: the cursor is shown while still on the alternate screen, then the main screen
    // returns.
    auto view = term::Terminal::create(std::make_unique<term::FdOutput>(pty.slave()));
    ASSERT_TRUE(view.has_value());
    ASSERT_TRUE(view->draw([](term::Buffer& b) { b.set_string(0, 0, "x", {}, 1); }).has_value());
    (void)view->draw([](term::Buffer&) { throw std::runtime_error("draw failed"); });
    FAIL() << "the draw did not throw";
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(same_modes(pty.settings(), before));
  const std::string out = pty.drain();
  EXPECT_TRUE(out.starts_with("\x1b[?1049h\x1b[?25l")) << out;
  EXPECT_TRUE(out.ends_with("\x1b[?25h\x1b[?1049l")) << out;  // cursor shown, then the screen back
}

[[noreturn]] void failing_draw() { throw std::runtime_error("draw failed"); }
// Nothing above this frame catches: the exception ends in std::terminate.
void draw_without_catch() noexcept { failing_draw(); }

TEST(TerminalGuardDeathTest, UncaughtExceptionRestoresTheTerminal) {
  Pty pty;
  const termios before = pty.settings();
  // The statement runs in a child process that shares the pty, so the parent can inspect the modes
  // and bytes it left behind. An exception leaving a noexcept function need not unwind the stack,
  // so the restore cannot depend on the guard's destructor. The cursor is shown again even though
  // no view exists here.
  EXPECT_DEATH(
      {
        auto guard = TerminalGuard::create(pty.slave(), pty.slave());
        if (!guard) std::abort();
        std::string_view hidden = "\x1b[?25l";
        (void)::write(pty.slave(), hidden.data(), hidden.size());
        draw_without_catch();
      },
      "draw failed");
  EXPECT_TRUE(same_modes(pty.settings(), before));
  EXPECT_EQ(pty.drain(), "\x1b[?1049h\x1b[?25l\x1b[?25h\x1b[?1049l");
}

TEST(ShutdownSignal, TermAndHupAreRecordedAndWakeTheWait) {
  for (int sig : {SIGTERM, SIGHUP}) {
    auto signal = ShutdownSignal::install();
    ASSERT_TRUE(signal.has_value());
    EXPECT_FALSE(ShutdownSignal::install().has_value());  // one at a time
    EXPECT_FALSE(signal->raised());
    pollfd p{signal->wake_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // an earlier install's signal does not wake this one
    // raise() returns only after a handler has run, so raised() can be checked without waiting.
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_TRUE(signal->raised());
    EXPECT_EQ(::poll(&p, 1, 1000), 1);
  }
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // the previous action is back
}

std::expected<Event, error::IoError> wait_once(const EventHandler& handler) {
  return utils::async::block_on(handler.next());
}

TEST(EventHandler, KeyTickShutdownAndClosedInput) {
  int input[2];
  int wake[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(wake), 0);
  EventHandler handler(50ms, input[0], wake[0]);

  // Escape and q arrive in one write and must come out as a single Alt key, not as Escape followed
  // by q.
  ASSERT_EQ(::write(input[1], "\x1bq", 2), 2);
  auto key = wait_once(handler);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(std::holds_alternative<term::Key>(*key));
  EXPECT_EQ(std::get<term::Key>(*key), term::Key::character(U'q', term::kAlt));

  const auto start = std::chrono::steady_clock::now();
  auto tick = wait_once(handler);
  ASSERT_TRUE(tick.has_value());
  EXPECT_TRUE(std::holds_alternative<Tick>(*tick));
  // The bound is 5 ms below the 50 ms period, so a period counted from slightly before `start`
  // still passes.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  auto shutdown = wait_once(handler);
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_TRUE(std::holds_alternative<Shutdown>(*shutdown));

  // This handler has no wake descriptor. Closing the write end puts the input at end of file,
  // which must be reported as an error rather than as a tick.
  EventHandler closed(50ms, input[0]);
  ::close(input[1]);
  auto error = wait_once(closed);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().text, "terminal input closed");
  for (int fd : {input[0], wake[0], wake[1]}) ::close(fd);
}

}  // namespace
}  // namespace plovrek::tui
