/*
 * Runs the dashboard against a pseudo-terminal and judges it by the bytes it writes and the
 * terminal modes it leaves behind. The app runs on a second thread while the test types on the
 * master side and waits for text, which also tells it that the app is ready for the next key.
 * Quitting by key and by signal are covered, then a start without a terminal. The last test calls
 * the key handler directly, with no terminal or thread.
 */
#include "tui/run.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "metrics/registry.hpp"
#include "tests/tui/pty.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::tui {
namespace {

using namespace std::chrono_literals;

using testing::Pty;
using testing::same_modes;

// The app borrows the slave descriptor and a pointer to the registry, so the thread has to be
// joined before these members go away.
struct DashboardRun {
  Pty pty{140, 50};
  metrics::Registry registry;
  termios before{};
  std::optional<std::expected<void, std::string>> result;
  std::thread thread;

  void start(TuiApp app) {
    // Must be read before the thread starts, because run_app changes the modes that the test later
    // compares with.
    before = pty.settings();
    thread = std::thread([this, app = std::move(app)]() mutable {
      utils::async::Runtime runtime(utils::async::RuntimeOptions{2, 1});
      result =
          runtime.block_on(run_app(std::move(app), RunOptions{pty.slave(), pty.slave(), 100ms}));
    });
  }
  void join() { thread.join(); }
  ~DashboardRun() {
    // Not joinable means that join() already ran or start() was not called. Destroying a
    // std::thread that is still joinable would terminate the process.
    if (!thread.joinable()) return;
    pty.type("q");  // a failed expectation left it running
    thread.join();
  }
};

TuiApp local_app(const metrics::Registry& registry) {
  return TuiApp::create({"m-alpha"}, {"rule-one"}, "http://127.0.0.1:8080", LocalSource{&registry});
}

TEST(RunApp, DrawsOnTheAlternateScreenAndQuitsOnQRestoringTheTerminal) {
  DashboardRun run;
  run.start(local_app(run.registry));
  ASSERT_TRUE(run.pty.wait_for("Per-Model [cost]"));
  run.pty.type("m");
  ASSERT_TRUE(run.pty.wait_for("kens] "));  // only the cells that changed are written
  run.pty.type("x\x1b[5~\x1b");             // unbound key, a log key and Esc keep it running
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(run.result.has_value());
  run.pty.type("\x1bq");  // Alt+q
  run.join();
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.result->has_value()) << run.result->error();
  EXPECT_TRUE(same_modes(run.pty.settings(), run.before));
  // The closing sequences may still sit unread in the pty after the join, so this pulls them into
  // seen() before their order is checked.
  ASSERT_TRUE(run.pty.wait_for("\x1b[?1049l"));
  const std::string& out = run.pty.seen();
  EXPECT_EQ(out.find("\x1b[?1049h"), 0u);
  EXPECT_LT(out.find("\x1b[?25l"), out.find("\x1b[?25h"));
  EXPECT_LT(out.rfind("\x1b[?25h"), out.rfind("\x1b[?1049l"));
}

TEST(RunApp, ControlCQuitsAndShutdownSignalEndsItNormally) {
  {
    DashboardRun run;
    run.start(local_app(run.registry));
    ASSERT_TRUE(run.pty.wait_for("Requests"));
    run.pty.type("C\x03");  // 'C' alone does nothing; Control+c quits
    run.join();
    ASSERT_TRUE(run.result && run.result->has_value());
  }
  {
    DashboardRun run;
    run.start(local_app(run.registry));
    ASSERT_TRUE(run.pty.wait_for("Requests"));
    // The signal goes to the whole process, test included. Waiting for drawn text first makes sure
    // that run_app is already up when it arrives.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    run.join();
    ASSERT_TRUE(run.result && run.result->has_value());
    EXPECT_TRUE(same_modes(run.pty.settings(), run.before));
    EXPECT_TRUE(run.pty.wait_for("\x1b[?1049l"));
  }
}

TEST(RunApp, WithoutATerminalFailsBeforeTouchingAnything) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  metrics::Registry registry;
  utils::async::Runtime runtime(utils::async::RuntimeOptions{1, 1});
  auto result = runtime.block_on(run_app(local_app(registry), RunOptions{fds[0], fds[1], 100ms}));
  ASSERT_FALSE(result.has_value());
  // 25 is ENOTTY on Linux, the error for a terminal call on a descriptor that is no terminal.
  EXPECT_NE(result.error().find("os error 25"), std::string::npos) << result.error();
  ::close(fds[1]);
  // With the write end closed, a read of 0 bytes means the pipe is empty, so no escape sequence
  // was sent before the failure.
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

TEST(HandleKey, KeyTable) {
  metrics::Registry registry;
  TuiApp app = local_app(registry);
  using term::Key;
  using term::KeyCode;
  EXPECT_EQ(handle_key(app, Key::character(U'q')), KeyOutcome::Quit);
  EXPECT_EQ(handle_key(app, Key::character(U'Q', term::kAlt)), KeyOutcome::Quit);
  EXPECT_EQ(handle_key(app, Key::character(U'c', term::kControl | term::kAlt)), KeyOutcome::Quit);
  EXPECT_EQ(handle_key(app, Key::character(U'c')), KeyOutcome::Continue);
  EXPECT_EQ(handle_key(app, Key::character(U'C', term::kControl)), KeyOutcome::Continue);
  EXPECT_EQ(handle_key(app, Key::character(U'w')), KeyOutcome::Refresh);
  EXPECT_EQ(handle_key(app, Key::character(U'M')), KeyOutcome::Continue);
  EXPECT_TRUE(app.show_tokens);
  EXPECT_EQ(handle_key(app, Key::character(U'l')), KeyOutcome::Continue);
  // Declared after app, so the mutex is unlocked before the log state can be destroyed.
  std::lock_guard lock(app.log_state->mutex);
  EXPECT_TRUE(app.log_state->selector_shown);
}

}  // namespace
}  // namespace plovrek::tui
