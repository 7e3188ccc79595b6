/*
 * Waits for terminal input and returns one event per call. Bytes read pass through the decoder
 * into a queue, and each turn of the loop serves that queue before it looks at the clock or polls,
 * so keys decoded together come out over successive calls. Held escape bytes shorten the wait.
 */
#include "tui/term/input.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plovrek::tui::term {

namespace {

int poll_timeout_ms(InputReader::Clock::duration remaining) {
  if (remaining <= InputReader::Clock::duration::zero()) return 0;
  // Round up so a wait never spins on a sub-millisecond remainder.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  // A capped wait is harmless: when poll returns 0 the loop checks the real deadline again.
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

std::expected<InputEvent, error::IoError> InputReader::next(Clock::time_point deadline) {
  for (;;) {
    if (!queued_.empty()) {
      Key key = queued_.front();
      queued_.pop_front();
      return InputEvent{InputEvent::Kind::Key, key};
    }
    const auto now = Clock::now();
    auto wait_until = deadline;
    if (decoder_.awaiting_escape()) {
      const auto escape_due = escape_since_ + escape_delay_;
      if (now >= escape_due) {
        for (const Key& k : decoder_.flush_escape()) queued_.push_back(k);
        continue;
      }
      // With a 30 ms delay and a deadline 100 ms away, poll wakes after about 30 ms and the next
      // turn flushes the held ESC.
      wait_until = std::min(wait_until, escape_due);
    }
    // Checked after the queue and the flush, so a key already held is returned even when the
    // deadline has passed.
    if (now >= deadline) return InputEvent{InputEvent::Kind::Timeout};

    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const nfds_t count = wake_fd_ >= 0 ? 2 : 1;
    int ready = ::poll(fds, count, poll_timeout_ms(wait_until - now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::IoError::from_errno(errno));
    }
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      return InputEvent{InputEvent::Kind::Woken};
    }
    if (ready == 0 || fds[0].revents == 0) continue;

    char chunk[256];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(error::IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(error::IoError::other("terminal input closed"));
    for (const Key& k : decoder_.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
      queued_.push_back(k);
    }
    if (decoder_.awaiting_escape()) escape_since_ = Clock::now();
  }
}

}  // namespace plovrek::tui::term
