#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace plovrek::utils::async {

namespace detail {

// The value or exception of a task driven by block_on (Asio's own completion needs a
// default-constructible value).
template <class T>
struct Outcome {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;

  T take() && {
    if (error) std::rethrow_exception(error);
    if (!value) throw std::logic_error("block_on: the task was abandoned before it finished");
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

template <class T>
boost::asio::awaitable<void> store_outcome(boost::asio::awaitable<T> task, Outcome<T>& out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.value.emplace(true);
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
}

// The end of a task that a thread waits for. A condition variable rather than a future: a
// signal that comes while the thread waits must run its handler at once, which ThreadSanitizer
// holds back during the raw futex wait of std::future.
class Completion {
 public:
  void set();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

}  // namespace detail

struct RuntimeOptions {
  std::size_t blocking_threads = 4;
  // Threads of the pool that runs gated inference jobs; the inference permit count.
  std::size_t inference_threads = 2;
  // Connection workers besides the home worker. A connection dealt to a worker is served there
  // from accept to answer, so its steps never wait for another thread. 0: the home worker serves
  // connections too.
  std::size_t workers = 0;
};

// The process's run time. Every piece of asynchronous code runs on a worker: an io_context run
// by one thread, so what runs on one needs no strand and no lock. The home worker runs
// start-up, accepting, signals and the process's timers (and everything of a command that serves
// no connections); the connection workers serve connections. Blocking work goes to a blocking
// pool (database, terminal) or to a separate pool for inference jobs (a job holds an inference
// permit while it waits in the queue, so it must not queue behind unrelated work), and its result
// comes back to the worker that asked. While a run time lives it is the current one, whose pools
// the free functions below hand out.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The home worker.
  boost::asio::io_context& io() { return home_; }
  boost::asio::any_io_executor executor() { return home_.get_executor(); }
  // One executor per connection worker, in worker order; empty when the home worker serves
  // connections.
  const std::vector<boost::asio::any_io_executor>& worker_executors() const {
    return worker_executors_;
  }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  boost::asio::thread_pool& inference_pool() { return inference_; }
  // The one thread that runs an inference job which starts while no other job holds it, so that
  // the wide team of a lone job always belongs to the same thread.
  boost::asio::thread_pool& inference_lead_pool() { return inference_lead_; }
  // Single-threaded helpers of inference jobs, one per processor: a job that splits its batch
  // runs the other shares here while it runs one itself.
  boost::asio::thread_pool& inference_helper_pool() { return inference_helpers_; }

  // Runs `task` on the home worker and waits for it on the calling thread (never a worker).
  // An exception of the task is rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    detail::Outcome<T> outcome;
    detail::Completion done;
    boost::asio::co_spawn(executor(), detail::store_outcome(std::move(task), outcome),
                          [&done](std::exception_ptr) { done.set(); });
    done.wait();
    return std::move(outcome).take();
  }

  // Stops the workers and joins every pool.
  void shutdown();

  static Runtime* current();

 private:
  // Hint 1: one thread runs it, so what it posts to itself needs no wake-up of another thread.
  boost::asio::io_context home_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread home_thread_;
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      worker_guards_;
  std::vector<boost::asio::any_io_executor> worker_executors_;
  std::vector<std::thread> worker_threads_;
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool inference_;
  boost::asio::thread_pool inference_lead_{1};
  boost::asio::thread_pool inference_helpers_;
  Runtime* previous_ = nullptr;
  bool stopped_ = false;
};

// The current run time's connection workers; empty without a run time or such workers.
std::vector<boost::asio::any_io_executor> current_workers();

// The current run time's pools; without one, process-wide fallback pools made on first use.
boost::asio::thread_pool& blocking_pool();
boost::asio::thread_pool& inference_pool();
boost::asio::thread_pool& inference_lead_pool();
boost::asio::thread_pool& inference_helper_pool();

namespace detail {
// The calling thread's private io_context for block_on: the one it kept from its last call, or a
// new one. Kept until the thread ends rather than destroyed when a call returns: Asio signals a
// context's wake-up condition after unlocking it, so the thread that posted a call's last
// completion may still be inside that signal when the call returns.
std::unique_ptr<boost::asio::io_context> take_private_context();
void keep_private_context(std::unique_ptr<boost::asio::io_context> io);
}  // namespace detail

// Runs `task` on a private io_context run by the calling thread (a worker of its own) until the
// context runs out of work: what the task left running on it, or on another thread with work
// held on it, ends first.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  auto io = detail::take_private_context();
  detail::Outcome<T> outcome;
  boost::asio::co_spawn(*io, detail::store_outcome(std::move(task), outcome),
                        boost::asio::detached);
  io->run();
  detail::keep_private_context(std::move(io));
  return std::move(outcome).take();
}

}  // namespace plovrek::utils::async
