#pragma once

#include <chrono>
#include <deque>
#include <expected>

#include "error/error.hpp"
#include "tui/term/key.hpp"

namespace plovrek::tui::term {

struct InputEvent {
  enum class Kind { Key, Timeout, Woken };
  Kind kind;
  Key key{};  // for Kind::Key
};

// Reads keys from a terminal in raw mode: `poll` for the remaining time, then `read` in
// chunks through a `KeyDecoder`. An optional wake descriptor ends a wait early when it
// becomes readable (the reader never drains it).
class InputReader {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEscapeDelay{30};

  explicit InputReader(int fd, int wake_fd = -1,
                       std::chrono::milliseconds escape_delay = kEscapeDelay)
      : fd_(fd), wake_fd_(wake_fd), escape_delay_(escape_delay) {}

  // The next key, waiting at most until `deadline`. Bytes that decode to nothing (ignored
  // sequences) do not end the wait. A lone ESC becomes Esc once `escape_delay` passes with no
  // byte after it. End of input is an error.
  std::expected<InputEvent, error::IoError> next(Clock::time_point deadline);

 private:
  int fd_;
  int wake_fd_;
  std::chrono::milliseconds escape_delay_;
  KeyDecoder decoder_;
  std::deque<Key> queued_;
  Clock::time_point escape_since_{};
};

}  // namespace plovrek::tui::term
