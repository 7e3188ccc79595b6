#pragma once

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "error/error.hpp"
#include "tui/term/input.hpp"
#include "tui/term/raw_mode.hpp"

namespace plovrek::tui {

// Raw mode on standard input and the alternate screen on standard output, for exactly as long
// as it lives. While it lives, an uncaught exception (std::terminate) also restores the
// terminal before the process ends.
class TerminalGuard {
 public:
  // Raw mode first; then the alternate-screen sequence is written. If that write fails, raw
  // mode is switched off again and the write error is returned.
  static std::expected<TerminalGuard, error::IoError> create(int input_fd = STDIN_FILENO,
                                                             int output_fd = STDOUT_FILENO);

  TerminalGuard(TerminalGuard&& other) noexcept
      : raw_(std::move(other.raw_)), output_fd_(other.output_fd_) {
    other.raw_.reset();
  }
  TerminalGuard& operator=(TerminalGuard&&) = delete;
  TerminalGuard(const TerminalGuard&) = delete;
  ~TerminalGuard() { release(); }

  // Raw mode off, then the normal screen back; failures are ignored. Later calls do nothing.
  void release();

 private:
  TerminalGuard(term::RawMode raw, int output_fd) : raw_(std::move(raw)), output_fd_(output_fd) {}

  std::optional<term::RawMode> raw_;
  int output_fd_;
};

struct Tick {};
// A shutdown signal (SIGTERM, SIGHUP) arrived; the dashboard ends as if the user quit.
struct Shutdown {};
using Event = std::variant<term::Key, Tick, Shutdown>;

// Waits for one key at a time on the blocking pool, ending each wait after `tick_rate`.
class EventHandler {
 public:
  static constexpr std::chrono::milliseconds kTickRate{500};

  explicit EventHandler(std::chrono::milliseconds tick_rate = kTickRate,
                        int input_fd = STDIN_FILENO, int wake_fd = -1);

  // One wait: its deadline is fixed when it starts; bytes that make no key do not end it. A
  // failure of the blocking job (it threw) is returned as an error like an input failure. A
  // wait in progress when the caller goes away runs to its deadline and is discarded.
  boost::asio::awaitable<std::expected<Event, error::IoError>> next() const;

 private:
  std::chrono::milliseconds tick_rate_;
  std::shared_ptr<term::InputReader> reader_;  // shared with a wait still running
};

}  // namespace plovrek::tui
