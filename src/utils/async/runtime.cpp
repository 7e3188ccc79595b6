/*
 * Starts and stops the run time's threads and hands out its pools. The constructor gives each
 * io_context one thread, then makes the new run time current; the destructor shuts it down and, if
 * it is still current, puts the previous one back. The free functions look up the current run time
 * on each call, under a lock, and use static pools when there is none. Separately, a thread can
 * keep one io_context, which block_on takes out, runs and puts back.
 */
#include "utils/async/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "utils/available_parallelism.hpp"

namespace plovrek::utils::async {

namespace {

std::mutex g_current_mutex;
Runtime* g_current = nullptr;

// What block_on keeps between calls on this thread.
thread_local std::unique_ptr<boost::asio::io_context> g_private_context;

// A pool of zero threads would have none to run its jobs, so 0 becomes 1.
std::size_t at_least_one(std::size_t n) { return std::max<std::size_t>(n, 1); }

}  // namespace

// Notified under the lock: the waiter may destroy the completion as soon as it sees it set.
void detail::Completion::set() {
  std::lock_guard lock(mutex_);
  done_ = true;
  changed_.notify_one();
}

void detail::Completion::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers a set() that came before the wait, and spurious wake-ups.
  changed_.wait(lock, [this] { return done_; });
}

Runtime::Runtime(RuntimeOptions options)
    : work_(boost::asio::make_work_guard(home_)),
      blocking_(at_least_one(options.blocking_threads)),
      inference_(at_least_one(options.inference_threads)),
      inference_helpers_(utils::available_parallelism_or(1)) {
  home_thread_ = std::thread([this] { home_.run(); });
  workers_.reserve(options.workers);
  for (std::size_t i = 0; i < options.workers; ++i) {
    // Hint 1: one thread runs it, so what it posts to itself needs no wake-up of another thread.
    auto& worker = *workers_.emplace_back(std::make_unique<boost::asio::io_context>(1));
    // Guarded before its thread starts: run() on a context without work returns at once.
    worker_guards_.push_back(boost::asio::make_work_guard(worker));
    worker_executors_.emplace_back(worker.get_executor());
    worker_threads_.emplace_back([&worker] { worker.run(); });
  }
  // Made current last, when its workers and pools are ready to be handed out.
  std::lock_guard lock(g_current_mutex);
  previous_ = g_current;
  g_current = this;
}

Runtime::~Runtime() {
  shutdown();
  std::lock_guard lock(g_current_mutex);
  if (g_current == this) g_current = previous_;
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  worker_guards_.clear();
  // stop() makes run() return without running handlers still queued, whereas the pools' join()
  // below waits for their jobs.
  home_.stop();
  for (auto& worker : workers_) worker->stop();
  if (home_thread_.joinable()) home_thread_.join();
  for (auto& t : worker_threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.join();
  inference_.join();
  inference_lead_.join();
  inference_helpers_.join();
}

Runtime* Runtime::current() {
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

std::unique_ptr<boost::asio::io_context> detail::take_private_context() {
  if (g_private_context) {
    auto io = std::move(g_private_context);
    // A run() that ended out of work left the context stopped; without restart() the next one
    // would return at once.
    io->restart();
    return io;
  }
  return std::make_unique<boost::asio::io_context>(1);
}

void detail::keep_private_context(std::unique_ptr<boost::asio::io_context> io) {
  // A nested call's context goes: the outer call's comes back after it.
  if (!g_private_context) g_private_context = std::move(io);
}

std::vector<boost::asio::any_io_executor> current_workers() {
  if (auto* rt = Runtime::current()) return rt->worker_executors();
  return {};
}

boost::asio::thread_pool& blocking_pool() {
  if (auto* rt = Runtime::current()) return rt->blocking_pool();
  static boost::asio::thread_pool fallback(4);
  return fallback;
}

boost::asio::thread_pool& inference_lead_pool() {
  if (auto* rt = Runtime::current()) return rt->inference_lead_pool();
  static boost::asio::thread_pool fallback(1);
  return fallback;
}

boost::asio::thread_pool& inference_helper_pool() {
  if (auto* rt = Runtime::current()) return rt->inference_helper_pool();
  static boost::asio::thread_pool fallback(utils::available_parallelism_or(1));
  return fallback;
}

boost::asio::thread_pool& inference_pool() {
  if (auto* rt = Runtime::current()) return rt->inference_pool();
  // hardware_concurrency() may give 0 when the count is unknown, which becomes 2; 3 stays 3 and 16
  // becomes 4.
  static boost::asio::thread_pool fallback(
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4));
  return fallback;
}

}  // namespace plovrek::utils::async
