#pragma once

#include <expected>
#include <string_view>

#include "error/error.hpp"
#include "tui/term/geometry.hpp"

namespace plovrek::tui::term {

// Writes every byte to `fd`, retrying after EINTR and partial writes.
std::expected<void, error::IoError> write_all(int fd, std::string_view bytes);

// The window size of the terminal on `fd` (TIOCGWINSZ).
std::expected<Size, error::IoError> query_size(int fd);

// Where a terminal view sends its bytes and reads its size: a terminal's file descriptor in
// the program, a string in tests.
class Output {
 public:
  virtual ~Output() = default;
  virtual std::expected<void, error::IoError> write(std::string_view bytes) = 0;
  virtual std::expected<Size, error::IoError> size() = 0;
};

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  std::expected<void, error::IoError> write(std::string_view bytes) override {
    return write_all(fd_, bytes);
  }
  std::expected<Size, error::IoError> size() override { return query_size(fd_); }

 private:
  int fd_;
};

}  // namespace plovrek::tui::term
