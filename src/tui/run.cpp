/*
 * Runs the dashboard's event loop and decides what each key does. run_app draws, waits for one
 * event and refreshes on a tick or when handle_key asks for it, then draws again. run_tui and
 * run_tui_remote differ only in the app they build for that loop.
 */
#include "tui/run.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>

#include "tui/log_widget.hpp"
#include "tui/shutdown_signal.hpp"
#include "tui/term/output.hpp"
#include "tui/term/terminal.hpp"
#include "tui/tui.hpp"
#include "tui/ui.hpp"

namespace plovrek::tui {

KeyOutcome handle_key(TuiApp& app, const term::Key& key) {
  if (key.code == term::KeyCode::Char) {
    switch (key.ch) {
      case U'q':
      case U'Q':
        return KeyOutcome::Quit;
      case U'c':
        if (key.has(term::kControl)) return KeyOutcome::Quit;
        // A plain c is used up here and never reaches the log keys.
        return KeyOutcome::Continue;
      case U'r':
      case U'R':
        app.reset();
        return KeyOutcome::Continue;
      case U'w':
      case U'W':
        app.next_window();
        // The loop refreshes before it draws again; after Continue it just redraws what the app
        // holds.
        return KeyOutcome::Refresh;
      case U'm':
      case U'M':
        app.toggle_model_gauge();
        return KeyOutcome::Continue;
      default:
        break;
    }
  }
  // Without a log state the log keys do nothing.
  if (auto log_key = log_key_for(key); log_key && app.log_state) {
    handle_log_key(*app.log_state, *log_key);
  }
  return KeyOutcome::Continue;
}

boost::asio::awaitable<std::expected<void, std::string>> run_app(TuiApp app, RunOptions options) {
  // Locals are released in reverse order: the view, then the guard, then the signal handler;
  // the state, a parameter, goes after them. That holds for a return, an exception passing
  // through and the coroutine being destroyed while it waits.
  auto signal = ShutdownSignal::install();
  if (!signal) co_return std::unexpected(signal.error().to_string());
  const EventHandler events(options.tick_rate, options.input_fd, signal->wake_fd());

  // Comes after the signal handler, so a SIGTERM or SIGHUP that arrives once the terminal has
  // changed is recorded instead of ending the process with the terminal still altered.
  auto guard = TerminalGuard::create(options.input_fd, options.output_fd);
  if (!guard) co_return std::unexpected(guard.error().to_string());
  auto view = term::Terminal::create(std::make_unique<term::FdOutput>(options.output_fd));
  if (!view) co_return std::unexpected(view.error().to_string());

  // Gives the first drawing its figures without waiting for a tick.
  co_await refresh(app);
  for (;;) {
    if (auto drawn = ui::draw(*view, app); !drawn) co_return std::unexpected(drawn.error().text);
    auto event = co_await events.next();
    if (!event) co_return std::unexpected(event.error().to_string());
    // A shutdown signal ends the loop with success, just as the quit key does.
    if (std::holds_alternative<Shutdown>(*event)) co_return std::expected<void, std::string>{};
    if (std::holds_alternative<Tick>(*event)) {
      co_await refresh(app);
      continue;
    }
    // Shutdown and Tick are dealt with above, so the event must hold a key here; std::get would
    // throw otherwise.
    switch (handle_key(app, std::get<term::Key>(*event))) {
      case KeyOutcome::Quit:
        co_return std::expected<void, std::string>{};
      case KeyOutcome::Refresh:
        co_await refresh(app);
        break;
      case KeyOutcome::Continue:
        break;
    }
  }
}

// The arguments are taken by value so that the coroutine's frame owns them until the body runs.
boost::asio::awaitable<std::expected<void, std::string>> run_tui(
    std::vector<std::string> model_names, std::vector<std::string> decision_names,
    std::string server_label) {
  co_return co_await run_app(
      TuiApp::create(std::move(model_names), std::move(decision_names), std::move(server_label)));
}

boost::asio::awaitable<std::expected<void, std::string>> run_tui_remote(std::string endpoint,
                                                                        std::string token) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await run_app(
      TuiApp::create_remote(executor, std::move(endpoint), utils::Secret(std::move(token))));
}

}  // namespace plovrek::tui
