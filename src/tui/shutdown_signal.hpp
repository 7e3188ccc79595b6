#pragma once

#include <expected>

#include "error/error.hpp"

namespace plovrek::tui {

// While it lives, SIGTERM and SIGHUP no longer end the process at once: the handler records
// the signal and writes a byte to a self-pipe, whose read end a blocking key wait also polls,
// so a running dashboard ends through its normal path and gives the terminal back. At most
// one exists at a time; the previous signal actions come back when it is destroyed.
class ShutdownSignal {
 public:
  static std::expected<ShutdownSignal, error::IoError> install();

  ShutdownSignal(ShutdownSignal&& other) noexcept : active_(other.active_) {
    other.active_ = false;
  }
  ShutdownSignal& operator=(ShutdownSignal&&) = delete;
  ShutdownSignal(const ShutdownSignal&) = delete;
  ~ShutdownSignal();

  // Readable once a signal has arrived; it stays readable.
  int wake_fd() const;
  bool raised() const;

 private:
  ShutdownSignal() = default;
  bool active_ = true;
};

}  // namespace plovrek::tui
