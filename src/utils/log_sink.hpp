#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace plovrek::utils::log {

// Collects finished log lines and hands them to a writer in batches, one call per batch: at the
// latest `interval` after the first line of a batch, at once when the batch passes `bound` bytes,
// when a line is urgent, and on flush() and stop(). One background thread per sink; it sleeps
// without a time-out while nothing is held, so an idle process is never woken by it.
class BufferedSink {
 public:
  // Writes one batch whole; called by one thread at a time, in the order the lines came.
  using Writer = std::function<void(std::string_view batch)>;
  struct Options {
    std::size_t bound = 64 * 1024;
    std::chrono::milliseconds interval{100};
  };

  BufferedSink(Writer writer, Options options);
  ~BufferedSink();  // stop()
  BufferedSink(const BufferedSink&) = delete;
  BufferedSink& operator=(const BufferedSink&) = delete;

  // Appends one line, newline included. An urgent line is written before this returns, with
  // every line held before it.
  void write(std::string_view line, bool urgent);
  // Writes every line held so far before returning.
  void flush();
  // Flushes and ends the background thread; every later line is written as it comes.
  void stop();
  // For a dying process (a signal handler): writes the lines held without allocating and without
  // ever blocking on a lock; gives up when another thread keeps the buffer for long.
  void flush_for_abort() noexcept;

 private:
  void run();

  const Writer writer_;
  const Options options_;

  std::mutex mutex_;  // guards pending_, stopped_
  std::condition_variable wake_;
  std::string pending_;
  bool stopped_ = false;

  // Held while a batch is written, so batches leave in the order they were taken.
  std::mutex write_mutex_;
  std::string writing_;

  std::thread flusher_;
};

}  // namespace plovrek::utils::log
