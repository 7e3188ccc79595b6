/*
 * Switches a terminal to raw mode and back. Enabling reads the current settings, applies a
 * modified copy and hands the untouched original to the returned object, whose descriptor doubles
 * as the flag that a restore is still due.
 */
#include "tui/term/raw_mode.hpp"

#include <cerrno>

namespace plovrek::tui::term {

termios make_raw(const termios& original) {
  termios raw = original;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

std::expected<RawMode, error::IoError> RawMode::enable(int fd) {
  termios original{};
  if (::tcgetattr(fd, &original) != 0) return std::unexpected(error::IoError::from_errno(errno));
  termios raw = make_raw(original);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    return std::unexpected(error::IoError::from_errno(errno));
  }
  return RawMode(fd, original);
}

std::expected<void, error::IoError> RawMode::restore() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the call, so a failed restore is reported once and not repeated by the
  // destructor.
  fd_ = -1;
  if (::tcsetattr(fd, TCSANOW, &original_) != 0) {
    return std::unexpected(error::IoError::from_errno(errno));
  }
  return {};
}

}  // namespace plovrek::tui::term
