#include "usage/flush.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "utils/async/blocking.hpp"
#include "utils/log.hpp"

namespace plovrek::usage {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

inline const utils::log::Logger kFlushLog{"plovrek::usage::flush"};

// A dropped handle waits this long for the final write before giving up on it.
constexpr std::chrono::seconds kDropWait{15};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace detail {

using ShutdownChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct FlushState {
  FlushState(const asio::any_io_executor& ex, asio::thread_pool& blocking)
      : executor(ex), pool(blocking), wake(ex, 1) {}

  asio::any_io_executor executor;
  asio::thread_pool& pool;
  ShutdownChannel wake;
  std::atomic<std::uint64_t> jobs_posted{0};
  // The truth of a shutdown or write request; the channel only wakes the task. A message can be
  // lost when a tick completes at the same moment and wins the wait, so the task reads the flags.
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> write_requested{false};

  // Set when the task has ended, for a dropped handle that waits without a coroutine.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;

  void signal() {
    stop_requested.store(true);
    // A failed send (already signalled, or the task ended) changes nothing.
    (void)wake.try_send(boost::system::error_code{});
  }
  void request_write() {
    write_requested.store(true);
    (void)wake.try_send(boost::system::error_code{});
  }
  void finish() {
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  }
};

}  // namespace detail

std::uint64_t prune_every(std::uint64_t interval_seconds) {
  const std::uint64_t interval = std::max<std::uint64_t>(interval_seconds, 1);
  if (interval > 3600) return 1;
  return std::max<std::uint64_t>(3600 / interval, 1);
}

asio::awaitable<bool> write_blocking(asio::thread_pool& pool, std::shared_ptr<UsageStore> store,
                                     SharedUsageDb db, std::vector<UserSnapshot> snapshots,
                                     bool prune, std::uint32_t retention_days) {
  const std::int64_t updated_at = unix_now();
  std::vector<std::string> ids;
  ids.reserve(snapshots.size());
  for (const UserSnapshot& s : snapshots) ids.push_back(s.user_id);

  // A named job rather than a temporary inside the co_await: g++ 12 mishandles temporaries
  // with owning captures in co_await expressions.
  auto job = [db, snapshots = std::move(snapshots), prune, retention_days,
              updated_at]() -> UsageResult<void> {
    std::lock_guard lock(db->mutex);
    if (!snapshots.empty()) {
      if (auto written = db->db.flush_snapshots(snapshots, updated_at); !written) {
        return written;
      }
    }
    if (prune) {
      if (auto pruned = db->db.prune_daily(retention_days); !pruned) {
        return std::unexpected(pruned.error());
      }
    }
    return {};
  };
  auto outcome = co_await utils::async::run_blocking(pool, std::move(job));

  if (outcome && *outcome) co_return true;
  if (!outcome) {
    kFlushLog.warn("usage flush task panicked; users re-flagged for retry",
                   {{"error", outcome.error().to_string()}});
  } else {
    kFlushLog.warn("usage flush failed; users re-flagged for retry",
                   {{"error", outcome->error().to_string()}});
  }
  store->mark_dirty(ids);
  co_return false;
}

namespace {

asio::awaitable<void> run_flush_loop(std::shared_ptr<detail::FlushState> state,
                                     std::shared_ptr<UsageStore> store, SharedUsageDb db,
                                     std::chrono::milliseconds interval, std::uint64_t prune_period,
                                     std::uint32_t retention_days) {
  using Clock = asio::steady_timer::clock_type;
  auto write = [&](std::vector<UserSnapshot> snapshots, bool prune) {
    state->jobs_posted.fetch_add(1);
    return write_blocking(state->pool, store, db, std::move(snapshots), prune, retention_days);
  };

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is the start itself and is consumed at once: the first write comes one
  // interval later. Later ticks stay on the grid start + k * interval.
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start + interval;
  std::uint64_t ticks = 0;
  while (!state->stop_requested.load()) {
    timer.expires_at(next);
    // Either branch may win when both are ready.
    (void)co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    state->wake.async_receive(asio::as_tuple(asio::use_awaitable)));
    if (state->stop_requested.load()) break;
    if (state->write_requested.exchange(false)) {
      std::vector<UserSnapshot> everyone = store->snapshot_all();
      const std::size_t users = everyone.size();
      bool written = true;
      if (users > 0) written = co_await write(std::move(everyone), false);
      if (written) kFlushLog.info("usage snapshot written", {{"users", std::to_string(users)}});
    }
    // Woken by a request before the tick: the tick is still to come.
    if (Clock::now() < next) continue;

    ++ticks;
    const bool prune = ticks % prune_period == 0;
    std::vector<UserSnapshot> snapshots = store->snapshot_dirty();
    if (!snapshots.empty() || prune) co_await write(std::move(snapshots), prune);

    // Missed ticks are skipped: the next deadline is the first grid point after now.
    const auto late = Clock::now() - start;
    next = start + (late / interval + 1) * interval;
  }

  std::vector<UserSnapshot> everyone = store->snapshot_all();
  if (!everyone.empty() && !co_await write(std::move(everyone), false)) {
    // One more attempt, with what was recorded meanwhile; a second failure is only logged.
    co_await write(store->snapshot_all(), false);
  }
}

// The io_context behind an executor, when it is one (a wrapper is not seen through, and then the
// drop wait below is bounded by kDropWait alone).
const asio::io_context::executor_type* io_executor(const asio::any_io_executor& executor) {
  return executor.target<asio::io_context::executor_type>();
}

bool running_on(const asio::any_io_executor& executor) {
  const auto* io = io_executor(executor);
  return io != nullptr && io->running_in_this_thread();
}

bool stopped(const asio::any_io_executor& executor) {
  const auto* io = io_executor(executor);
  return io != nullptr && asio::query(*io, asio::execution::context).stopped();
}

}  // namespace

FlushHandle spawn_flush_task(const asio::any_io_executor& executor, asio::thread_pool& pool,
                             std::shared_ptr<UsageStore> store, SharedUsageDb db,
                             std::uint64_t interval_seconds, std::uint32_t retention_days) {
  const std::uint64_t seconds = std::max<std::uint64_t>(interval_seconds, 1);
  return spawn_flush_task(executor, pool, std::move(store), std::move(db),
                          std::chrono::seconds(seconds), prune_every(seconds), retention_days);
}

FlushHandle spawn_flush_task(const asio::any_io_executor& executor, asio::thread_pool& pool,
                             std::shared_ptr<UsageStore> store, SharedUsageDb db,
                             std::chrono::milliseconds interval, std::uint64_t prune_every_ticks,
                             std::uint32_t retention_days) {
  auto state = std::make_shared<detail::FlushState>(executor, pool);
  const auto tick = std::max(interval, std::chrono::milliseconds(1));
  const std::uint64_t period = std::max<std::uint64_t>(prune_every_ticks, 1);
  auto task = [](std::shared_ptr<detail::FlushState> st, std::shared_ptr<UsageStore> s,
                 SharedUsageDb d, std::chrono::milliseconds i, std::uint64_t p,
                 std::uint32_t r) -> asio::awaitable<void> {
    try {
      co_await run_flush_loop(st, std::move(s), std::move(d), i, p, r);
    } catch (...) {
      st->finish();
      throw;
    }
    st->finish();
  };
  auto join = utils::async::spawn(
      executor, task(state, std::move(store), std::move(db), tick, period, retention_days));
  return FlushHandle(std::move(state), std::move(join));
}

FlushHandle::FlushHandle(std::shared_ptr<detail::FlushState> state,
                         utils::async::JoinHandle<void> join)
    : state_(std::move(state)), join_(std::move(join)) {}

FlushHandle::FlushHandle(FlushHandle&&) noexcept = default;
FlushHandle& FlushHandle::operator=(FlushHandle&& other) noexcept {
  if (this != &other) {
    signal_and_wait();
    state_ = std::move(other.state_);
    join_ = std::move(other.join_);
    joined_ = other.joined_;
  }
  return *this;
}

FlushHandle::~FlushHandle() { signal_and_wait(); }

void FlushHandle::signal_and_wait() {
  if (!state_ || joined_) return;
  state_->signal();
  // Waiting on an I/O thread could block the very thread the task needs.
  if (running_on(state_->executor)) return;
  std::unique_lock lock(state_->done_mutex);
  while (!state_->done && !stopped(state_->executor)) {
    if (state_->done_cv.wait_for(lock, kDropWait) == std::cv_status::timeout) break;
  }
}

asio::awaitable<void> FlushHandle::shutdown() {
  if (!state_ || joined_) co_return;
  state_->signal();
  auto outcome = co_await join_.join();
  joined_ = true;
  if (!outcome) {
    kFlushLog.warn("usage flush task join failed on shutdown",
                   {{"error", outcome.error().to_string()}});
  }
}

void FlushHandle::write_now() {
  if (state_) state_->request_write();  // a task that has ended ignores it
}

std::uint64_t FlushHandle::jobs_posted() const { return state_ ? state_->jobs_posted.load() : 0; }

}  // namespace plovrek::usage
