/*
 * Loads a file through POSIX calls, which leave the cause of a failure in errno, and returns the
 * text only when all of it is UTF-8.
 */
#include "cli/validate.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "utils/env.hpp"

namespace plovrek::cli {

std::expected<std::string, error::ErrorChain> read_config_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      return std::unexpected(error::Error::config(
          fmt::format("Configuration file not found at '{}'. Use --config <path>, set "
                      "PLOVREK_CONFIG, or run `plovrek prepare` to generate a starter config.",
                      path),
          path));
    }
    return std::unexpected(error::IoError::from_errno(err));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it transferred anything, so trying again loses no
    // bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(error::IoError::from_errno(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the joined text, since a multi-byte character can straddle two reads.
  if (!utils::env::is_valid_utf8(text)) {
    return std::unexpected(error::IoError::other("stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace plovrek::cli
