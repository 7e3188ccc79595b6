/*
 * Wraps the system calls for writing to a terminal and asking its size, turning failures into
 * error values.
 */
#include "tui/term/output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace plovrek::tui::term {

std::expected<void, error::IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::IoError::from_errno(errno));
    }
    // A zero-byte write makes no progress, so it is reported as an error instead of being retried
    // forever.
    if (n == 0) return std::unexpected(error::IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<Size, error::IoError> query_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(error::IoError::from_errno(errno));
  return Size{ws.ws_col, ws.ws_row};
}

}  // namespace plovrek::tui::term
