#pragma once

#include <termios.h>

#include <expected>

#include "error/error.hpp"

namespace plovrek::tui::term {

// The settings raw mode applies on top of `original`: no line editing, echo, signal keys,
// extended input processing, flow control or carriage-return translation on input, no output
// post-processing; reads return after one byte with no timer.
termios make_raw(const termios& original);

// Raw mode on one terminal. Keeps the settings it found and puts them back exactly when
// restored or destroyed.
class RawMode {
 public:
  static std::expected<RawMode, error::IoError> enable(int fd);

  RawMode(RawMode&& other) noexcept : fd_(other.fd_), original_(other.original_) { other.fd_ = -1; }
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode() { (void)restore(); }

  // Puts the original settings back; later calls do nothing.
  std::expected<void, error::IoError> restore();

  const termios& original() const { return original_; }
  int fd() const { return fd_; }

 private:
  RawMode(int fd, const termios& original) : fd_(fd), original_(original) {}

  int fd_;
  termios original_;
};

}  // namespace plovrek::tui::term
