#include "utils/log_sink.hpp"

#include <sched.h>

#include <utility>

namespace plovrek::utils::log {

BufferedSink::BufferedSink(Writer writer, Options options)
    : writer_(std::move(writer)), options_(options), flusher_([this] { run(); }) {}

BufferedSink::~BufferedSink() { stop(); }

void BufferedSink::write(std::string_view line, bool urgent) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = pending_.empty();
    pending_.append(line);
    urgent = urgent || stopped_ || pending_.size() >= options_.bound;
  }
  if (urgent) {
    flush();
  } else if (first) {
    wake_.notify_one();
  }
}

void BufferedSink::flush() {
  std::lock_guard write_lock(write_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return;
    writing_.swap(pending_);
  }
  writer_(writing_);
  writing_.clear();
  // One outsized burst does not keep its memory for the life of the process.
  if (writing_.capacity() > 4 * options_.bound) std::string().swap(writing_);
}

void BufferedSink::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  flush();
}

void BufferedSink::flush_for_abort() noexcept {
  // The flusher thread holds the buffer lock for a few instructions at a time: retry a while.
  const auto take = [](std::mutex& m) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
      if (m.try_lock()) return true;
      ::sched_yield();
    }
    return false;
  };
  if (!take(write_mutex_)) return;
  std::lock_guard write_lock(write_mutex_, std::adopt_lock);
  if (!take(mutex_)) return;
  std::lock_guard lock(mutex_, std::adopt_lock);
  if (pending_.empty()) return;
  writer_(pending_);
  pending_.clear();
}

void BufferedSink::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopped_ || !pending_.empty(); });
    if (stopped_) return;
    // The first line of a batch has come: the batch waits one interval for the rest.
    if (wake_.wait_for(lock, options_.interval, [this] { return stopped_; })) return;
    lock.unlock();
    flush();
    lock.lock();
  }
}

}  // namespace plovrek::utils::log
