/*
 * Double-buffered drawing: each draw renders into a blank back frame, turns it into bytes by
 * comparing it with the front frame, and swaps the two once the write succeeds. The front frame
 * thus holds what was last written, and full_redraw_ marks when the comparison cannot rely on it.
 */
#include "tui/term/terminal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "tui/term/diff.hpp"

namespace plovrek::tui::term {

namespace {
Rect whole(Size size) { return Rect{0, 0, size.columns, size.rows}; }
}  // namespace

std::expected<Terminal, error::IoError> Terminal::create(std::unique_ptr<Output> output) {
  auto size = output->size();
  if (!size) return std::unexpected(size.error());
  return Terminal(std::move(output), *size);
}

Terminal::Terminal(std::unique_ptr<Output> output, Size size)
    : output_(std::move(output)), size_(size), front_(whole(size)), back_(whole(size)) {}

std::expected<void, error::IoError> Terminal::draw(const std::function<void(Buffer&)>& render) {
  auto size = output_->size();
  if (!size) return std::unexpected(size.error());
  if (*size != size_) {
    size_ = *size;
    front_ = Buffer(whole(size_));
    back_ = Buffer(whole(size_));
    full_redraw_ = true;
  }
  back_.clear();
  render(back_);

  std::string bytes;
  // The hide sequence shares the frame's write, and cursor_hidden_ is set only after success, so a
  // failed first draw sends it again.
  if (!cursor_hidden_) bytes += kHideCursor;
  bytes += full_redraw_ ? render_full(back_) : render_diff(front_, back_);
  if (!bytes.empty()) {
    if (auto written = output_->write(bytes); !written) {
      full_redraw_ = true;  // part of the frame may be on screen: start over next time
      return written;
    }
  }
  cursor_hidden_ = true;
  full_redraw_ = false;
  std::swap(front_, back_);
  return {};
}

void Terminal::release() {
  // A moved-from Terminal has a null output_, and its destructor still calls release().
  if (!output_ || !cursor_hidden_) return;
  cursor_hidden_ = false;
  if (auto shown = output_->write(kShowCursor); !shown) {
    // Straight to fd 2: the log writer may still be muted while the dashboard winds down.
    (void)write_all(STDERR_FILENO,
                    fmt::format("failed to show the cursor: {}\n", shown.error().to_string()));
  }
}

}  // namespace plovrek::tui::term
