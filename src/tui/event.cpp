/*
 * Switches the terminal into and out of dashboard mode and turns blocking keyboard reads into
 * awaitable events. The guard pairs each setup step with its undoing, both on normal release and
 * when the process terminates. The event handler runs one timed read per call on the blocking pool
 * and maps its outcome to a key, a tick or a shutdown.
 */
#include "tui/event.hpp"

#include <exception>

#include "tui/term/emergency_restore.hpp"
#include "tui/term/output.hpp"
#include "tui/term/screen.hpp"
#include "utils/async/blocking.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::tui {

namespace {

// One slot for the whole process, so guards must not overlap: a second one would save
// restore_then_terminate itself as the previous handler.
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void restore_then_terminate() {
  term::emergency_restore();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // Reached when there is no previous handler or it returns; a terminate handler must not return.
  std::abort();
}

}  // namespace

std::expected<TerminalGuard, error::IoError> TerminalGuard::create(int input_fd, int output_fd) {
  auto raw = term::RawMode::enable(input_fd);
  if (!raw) return std::unexpected(raw.error());
  if (auto written = term::write_all(output_fd, term::kEnterAlternateScreen); !written) {
    (void)raw->restore();
    return std::unexpected(written.error());
  }
  // Armed only once both terminal changes have succeeded, so the error paths above have nothing to
  // disarm.
  term::arm_emergency_restore(input_fd, raw->original(), output_fd);
  g_previous_terminate = std::set_terminate(restore_then_terminate);
  return TerminalGuard(std::move(*raw), output_fd);
}

void TerminalGuard::release() {
  // An empty `raw_` marks a guard that was released or moved from, so its destructor leaves the
  // terminal alone.
  if (!raw_) return;
  term::disarm_emergency_restore();
  std::set_terminate(g_previous_terminate);
  (void)raw_->restore();
  raw_.reset();
  (void)term::write_all(output_fd_, term::kLeaveAlternateScreen);
}

EventHandler::EventHandler(std::chrono::milliseconds tick_rate, int input_fd, int wake_fd)
    : tick_rate_(tick_rate), reader_(std::make_shared<term::InputReader>(input_fd, wake_fd)) {}

boost::asio::awaitable<std::expected<Event, error::IoError>> EventHandler::next() const {
  // Captures by value, since the job may outlive this handler. The deadline is set inside the job,
  // so time spent queued for a pool thread does not shorten the wait.
  auto wait = [reader = reader_, tick_rate = tick_rate_]() -> std::expected<Event, error::IoError> {
    const auto deadline = term::InputReader::Clock::now() + tick_rate;
    auto input = reader->next(deadline);
    if (!input) return std::unexpected(input.error());
    switch (input->kind) {
      case term::InputEvent::Kind::Key:
        return Event{input->key};
      case term::InputEvent::Kind::Timeout:
        return Event{Tick{}};
      case term::InputEvent::Kind::Woken:
        return Event{Shutdown{}};
    }
    return Event{Tick{}};
  };
  auto outcome =
      co_await utils::async::run_blocking(utils::async::blocking_pool(), std::move(wait));
  // The outer result tells whether the job itself ran; the inner one, returned below, carries the
  // event or the input error.
  if (!outcome) co_return std::unexpected(error::IoError::other(outcome.error().to_string()));
  co_return std::move(*outcome);
}

}  // namespace plovrek::tui
