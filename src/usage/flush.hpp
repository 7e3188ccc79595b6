#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "usage/shared_db.hpp"
#include "usage/store.hpp"
#include "utils/async/spawn.hpp"

// The background task that writes changed users to the usage database at every tick of the
// flush interval, prunes old daily rows about once an hour, and writes everyone at shutdown.
namespace plovrek::usage {

namespace detail {
struct FlushState;
}

// Ticks between prunes: one prune about every hour, at least every tick.
std::uint64_t prune_every(std::uint64_t interval_seconds);

// Owns the running flush task. `shutdown` ends it after a final write of every user; dropping
// the handle without it signals the same end and, off the I/O threads, waits for it.
// `write_now` asks for a write of every user between the ticks (when the drain begins, so that
// a kill before the drain is over loses nothing served before it).
class FlushHandle {
 public:
  FlushHandle(FlushHandle&&) noexcept;
  FlushHandle& operator=(FlushHandle&&) noexcept;
  ~FlushHandle();

  // Signals the task and waits for its end; call once.
  boost::asio::awaitable<void> shutdown();

  // Asks the task for a write of every user now, outside the tick grid, and returns at once; the
  // write logs "usage snapshot written" when done. Thread-safe.
  void write_now();

  // Blocking jobs the task has posted so far (each tick's write, the final write).
  std::uint64_t jobs_posted() const;

 private:
  friend FlushHandle spawn_flush_task(const boost::asio::any_io_executor&,
                                      boost::asio::thread_pool&, std::shared_ptr<UsageStore>,
                                      SharedUsageDb, std::chrono::milliseconds, std::uint64_t,
                                      std::uint32_t);
  FlushHandle(std::shared_ptr<detail::FlushState> state, utils::async::JoinHandle<void> join);
  void signal_and_wait();

  std::shared_ptr<detail::FlushState> state_;
  utils::async::JoinHandle<void> join_;
  bool joined_ = false;
};

// Starts the task on `executor`; database work goes to `pool`. The interval is at least 1 s.
FlushHandle spawn_flush_task(const boost::asio::any_io_executor& executor,
                             boost::asio::thread_pool& pool, std::shared_ptr<UsageStore> store,
                             SharedUsageDb db, std::uint64_t interval_seconds,
                             std::uint32_t retention_days);

// The same with an exact tick length and prune period (tests tick faster than a second).
FlushHandle spawn_flush_task(const boost::asio::any_io_executor& executor,
                             boost::asio::thread_pool& pool, std::shared_ptr<UsageStore> store,
                             SharedUsageDb db, std::chrono::milliseconds interval,
                             std::uint64_t prune_every_ticks, std::uint32_t retention_days);

// Writes the snapshots (and prunes when asked) on `pool` under the database mutex. After a
// failure it logs a warning and flags the users dirty again; true when everything succeeded.
boost::asio::awaitable<bool> write_blocking(boost::asio::thread_pool& pool,
                                            std::shared_ptr<UsageStore> store, SharedUsageDb db,
                                            std::vector<UserSnapshot> snapshots, bool prune,
                                            std::uint32_t retention_days);

}  // namespace plovrek::usage
