#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "error/error.hpp"
#include "tui/term/buffer.hpp"
#include "tui/term/output.hpp"

namespace plovrek::tui::term {

inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";

// A full-screen view over an output: keeps the frame last written so that each draw sends
// only the cells that changed. Hides the cursor at the first draw and shows it again when
// released.
class Terminal {
 public:
  // Reads the size once; fails when the output cannot report it.
  static std::expected<Terminal, error::IoError> create(std::unique_ptr<Output> output);

  Terminal(Terminal&&) noexcept = default;
  Terminal& operator=(Terminal&&) = delete;
  Terminal(const Terminal&) = delete;
  ~Terminal() { release(); }

  // Re-reads the size (a change clears the screen and redraws everything), lets `render`
  // fill a blank frame of the whole screen, and writes the difference in one write. An
  // exception from `render` passes through with nothing written.
  std::expected<void, error::IoError> draw(const std::function<void(Buffer&)>& render);

  // Shows the cursor again if a draw hid it; a failure is reported on standard error. Later
  // calls do nothing.
  void release();

  Size size() const { return size_; }
  // The frame on screen after the last successful draw.
  const Buffer& current() const { return front_; }

 private:
  Terminal(std::unique_ptr<Output> output, Size size);

  std::unique_ptr<Output> output_;
  Size size_;
  Buffer front_;
  Buffer back_;
  bool full_redraw_ = true;  // the screen's content is unknown until the first draw
  bool cursor_hidden_ = false;
};

}  // namespace plovrek::tui::term
