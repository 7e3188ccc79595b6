#pragma once

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "tui/app.hpp"
#include "tui/event.hpp"
#include "tui/term/key.hpp"

namespace plovrek::tui {

// Where the dashboard's terminal is; standard input and output unless a test says otherwise.
struct RunOptions {
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
  std::chrono::milliseconds tick_rate = EventHandler::kTickRate;
};

// What a key asks of the loop once the state has handled it.
enum class KeyOutcome { Continue, Refresh, Quit };

// The key table: q, Q and Control+c quit (other modifiers do not matter; C with Control does
// not count); r resets; w changes the window, then refreshes; m toggles the model gauges; the
// log keys go to the log panel. Letters match whatever modifiers are held.
KeyOutcome handle_key(TuiApp& app, const term::Key& key);

// The dashboard's event loop: takes the terminal (raw mode, alternate screen), refreshes,
// draws, waits for a key or the tick, and repeats until the user quits, a shutdown signal
// (SIGTERM, SIGHUP) arrives or something fails. On every way out the terminal view, then the
// guard, then the state are released, so the terminal is back before the result is seen.
boost::asio::awaitable<std::expected<void, std::string>> run_app(TuiApp app,
                                                                 RunOptions options = {});

// The local dashboard of `serve --stats`.
boost::asio::awaitable<std::expected<void, std::string>> run_tui(
    std::vector<std::string> model_names, std::vector<std::string> decision_names,
    std::string server_label);

// The dashboard of the `usage` command against `endpoint` (both values already trimmed and
// not empty).
boost::asio::awaitable<std::expected<void, std::string>> run_tui_remote(std::string endpoint,
                                                                        std::string token);

}  // namespace plovrek::tui
