#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace plovrek::utils {

// The file descriptors the process may hold, as one count that every socket draws from: client
// connections, the upstream socket of each request in flight and the idle kept-alive upstream
// sockets. A fixed reserve stays outside it for the process's own files (the listener, standard
// streams, databases, logs, model files, the run time's own). Running out shows as a refused
// lease, answered by the caller (503, a refused stream, an idle socket closed), never as EMFILE.
// Thread-safe; leases are taken and given back on any thread.
class DescriptorBudget {
 public:
  // Descriptors kept outside the budget for the process's own files, and for each processor:
  // the run time's io_context per worker (epoll, eventfd, timerfd) and the HTTP client's curl
  // handle per worker hold some whatever the traffic.
  static constexpr std::size_t kReserved = 64;
  static constexpr std::size_t kReservedPerProcessor = 6;

  // One descriptor of the budget, given back when the lease is destroyed. Empty when refused.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    explicit operator bool() const { return budget_ != nullptr; }
    void release();

   private:
    friend class DescriptorBudget;
    explicit Lease(DescriptorBudget* budget) : budget_(budget) {}
    DescriptorBudget* budget_ = nullptr;
  };

  explicit DescriptorBudget(std::size_t total, std::size_t reserved = 0);
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // The process's budget: the soft RLIMIT_NOFILE, raised to the hard limit on first use (as
  // servers do), less the reserve for the processors available. Lives for the process.
  static DescriptorBudget& process();
  // The reserve, and the budget for a descriptor limit of `limit` (at least 2), on a machine of
  // `processors`.
  static std::size_t reserve_for(std::size_t processors);
  static std::size_t total_for_limit(std::uint64_t limit, std::size_t processors);

  // A lease when fewer than total() are held (leaving `keep_free` of them untaken, for callers
  // that must not take the last ones), else an empty lease. A refusal, or taking one that
  // leaves less than a sixteenth free, asks the reclaimers to give idle descriptors back.
  Lease try_acquire(std::size_t keep_free = 0);

  std::size_t total() const { return total_; }
  // The descriptors kept outside the budget (the process's own budget; 0 for others).
  std::size_t reserved() const { return reserved_; }
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  std::size_t available() const;
  // Whether less than a sixteenth of the budget is free: holders of idle descriptors keep none.
  bool low() const;

  // A reclaimer closes idle descriptors its owner holds; it is called on the thread that ran
  // low and must only post work to its owner's thread. Removed by the returned id before its
  // owner goes.
  std::uint64_t add_reclaimer(std::function<void()> reclaim);
  void remove_reclaimer(std::uint64_t id);

 private:
  void ask_reclaimers();

  const std::size_t total_;
  const std::size_t reserved_;
  std::atomic<std::size_t> in_use_{0};
  std::mutex reclaimers_mutex_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> reclaimers_;
  std::uint64_t next_reclaimer_ = 1;
  // Set while the reclaimers are being asked, so that a burst of refusals asks them once.
  std::atomic<bool> asking_{false};
  // Reclaimers are asked at most once per interval; the earliest next time, in steady ticks.
  static constexpr std::chrono::steady_clock::duration kAskInterval = std::chrono::milliseconds(50);
  std::atomic<std::chrono::steady_clock::rep> next_ask_{0};
};

}  // namespace plovrek::utils
