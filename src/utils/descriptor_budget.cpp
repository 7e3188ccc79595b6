/*
 * Counts descriptors with one atomic number and hands out leases on it; no descriptor is opened or
 * closed here. try_acquire() raises the count and the lease's release() lowers it, so a budget
 * must outlive its leases. A refusal, or a grant that leaves the budget low, runs the registered
 * reclaimers on the calling thread, but the lease is not retried afterwards. The total is fixed at
 * construction.
 */
#include "utils/descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

#include "utils/available_parallelism.hpp"

namespace plovrek::utils {

namespace {

// A limit of "unlimited", or an absurd one, is counted as this many.
constexpr std::uint64_t kAtMost = std::uint64_t{1} << 20;

std::uint64_t raised_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // If the raise is refused, `limit` keeps the old soft value, so the budget is sized by what is
  // really in force.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? kAtMost
                                         : std::min<std::uint64_t>(limit.rlim_cur, kAtMost);
}

}  // namespace

void DescriptorBudget::Lease::release() {
  if (budget_ == nullptr) return;
  budget_->in_use_.fetch_sub(1, std::memory_order_relaxed);
  budget_ = nullptr;
}

DescriptorBudget::DescriptorBudget(std::size_t total, std::size_t reserved)
    : total_(std::max<std::size_t>(total, 1)), reserved_(reserved) {}

DescriptorBudget& DescriptorBudget::process() {
  // The static makes concurrent first callers wait for one initialisation; the processor count is
  // read just then.
  static DescriptorBudget budget = [] {
    const std::size_t processors = available_parallelism_or(1);
    return DescriptorBudget(total_for_limit(raised_descriptor_limit(), processors),
                            reserve_for(processors));
  }();
  return budget;
}

std::size_t DescriptorBudget::reserve_for(std::size_t processors) {
  return kReserved + kReservedPerProcessor * processors;
}

// With a limit of 1024 and 8 processors the reserve is 64 + 6 * 8 = 112, leaving 912. Limits up to
// 114 give 2, which also keeps the subtraction from wrapping.
std::size_t DescriptorBudget::total_for_limit(std::uint64_t limit, std::size_t processors) {
  limit = std::min(limit, kAtMost);
  const std::size_t reserve = reserve_for(processors);
  if (limit <= reserve + 2) return 2;
  return static_cast<std::size_t>(limit - reserve);
}

DescriptorBudget::Lease DescriptorBudget::try_acquire(std::size_t keep_free) {
  std::size_t held = in_use_.load(std::memory_order_relaxed);
  // A `keep_free` of the whole total or more gives 0 instead of wrapping, so the call is refused
  // even when nothing is held.
  const std::size_t limit = keep_free >= total_ ? 0 : total_ - keep_free;
  while (true) {
    if (held >= limit) {
      ask_reclaimers();
      return Lease();
    }
    // A failed exchange reloads `held`, so the limit is tested again before each try and the count
    // cannot pass it.
    if (in_use_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) break;
  }
  if (low()) ask_reclaimers();
  return Lease(this);
}

std::size_t DescriptorBudget::available() const {
  const std::size_t held = in_use();
  return held >= total_ ? 0 : total_ - held;
}

// A total of 912 is low below 57 free; under 32, only when none is left.
bool DescriptorBudget::low() const { return available() < std::max<std::size_t>(1, total_ / 16); }

std::uint64_t DescriptorBudget::add_reclaimer(std::function<void()> reclaim) {
  std::lock_guard lock(reclaimers_mutex_);
  const std::uint64_t id = next_reclaimer_++;
  reclaimers_.emplace_back(id, std::move(reclaim));
  return id;
}

void DescriptorBudget::remove_reclaimer(std::uint64_t id) {
  // Waits for a running round of reclaimers, so the callback is not running once this returns.
  std::lock_guard lock(reclaimers_mutex_);
  std::erase_if(reclaimers_, [id](const auto& entry) { return entry.first == id; });
}

void DescriptorBudget::ask_reclaimers() {
  // At most once per interval: under a sustained shortage every lease would ask again.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto next = next_ask_.load(std::memory_order_relaxed);
  if (now < next || !next_ask_.compare_exchange_strong(next, now + kAskInterval.count(),
                                                       std::memory_order_relaxed)) {
    return;
  }
  // A round may outlast the interval; a later caller then leaves instead of waiting for the mutex.
  if (asking_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(reclaimers_mutex_);
    // Called with the mutex held: a reclaimer that adds or removes one here would lock it twice.
    for (const auto& [id, reclaim] : reclaimers_) reclaim();
  }
  asking_.store(false, std::memory_order_release);
}

}  // namespace plovrek::utils
