/*
 * Checks how a descriptor budget's total follows from a limit and a processor count, how leases
 * move the count in use, and when reclaimers are called. The lease tests each build a small budget
 * of their own, so exact counts can be asserted. The last test alone uses the process-wide budget,
 * and with it the process's real descriptor limit.
 */
#include "utils/descriptor_budget.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "utils/available_parallelism.hpp"

namespace plovrek::utils {
namespace {

// The reserve is 64 and 6 a processor: an io_context and a curl handle per worker hold
// descriptors whatever the traffic, so a machine of many processors keeps more.
TEST(DescriptorBudget, TotalIsTheLimitLessTheReserve) {
  struct Case {
    std::uint64_t limit;
    std::size_t processors;
    std::size_t total;
  };
  // With 8 processors the reserve is 64 + 6 * 8 = 112, so 1024 leaves 912. Limits of 72 and 0 show
  // the floor of 2, which holds even when the reserve exceeds the limit. The huge limit is first
  // capped at 2^20, then loses the reserve of 70.
  for (const Case c : {Case{1024, 1, 954}, Case{1024, 8, 912}, Case{1024, 64, 576},
                       Case{200, 2, 124}, Case{73, 1, 3}, Case{72, 1, 2}, Case{0, 1, 2},
                       Case{std::uint64_t{1} << 40, 1, (std::size_t{1} << 20) - 70}}) {
    EXPECT_EQ(DescriptorBudget::total_for_limit(c.limit, c.processors), c.total)
        << "limit " << c.limit << ", processors " << c.processors;
  }
}

TEST(DescriptorBudget, LeasesAreRefusedAtTheTotalAndComeBackWhenDropped) {
  DescriptorBudget budget(3);
  std::vector<DescriptorBudget::Lease> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(budget.try_acquire());
    ASSERT_TRUE(held.back()) << "lease " << i;
  }
  EXPECT_EQ(budget.in_use(), 3u);
  EXPECT_EQ(budget.available(), 0u);
  EXPECT_FALSE(budget.try_acquire());
  EXPECT_EQ(budget.in_use(), 3u) << "a refusal takes nothing";

  held.pop_back();
  EXPECT_EQ(budget.in_use(), 2u);
  // The lease is a temporary that dies with this statement, so only the two in the vector remain
  // for clear() to give back.
  EXPECT_TRUE(budget.try_acquire()) << "a dropped lease is taken again";
  held.clear();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DescriptorBudget, KeepFreeLeavesThatManyUntaken) {
  DescriptorBudget budget(10);
  std::vector<DescriptorBudget::Lease> held;
  while (auto lease = budget.try_acquire(4)) held.push_back(std::move(lease));
  // A lease is granted while more than 4 are free: at 10, 9, 8, 7, 6 and 5, then refused at 4.
  EXPECT_EQ(held.size(), 6u);
  // Callers that keep none free still get the rest.
  while (auto lease = budget.try_acquire()) held.push_back(std::move(lease));
  EXPECT_EQ(held.size(), 10u);
  // Keeping more free than the total must be a plain refusal; an unsigned "free less 100" would
  // wrap to a huge number.
  EXPECT_FALSE(budget.try_acquire(100));
}

TEST(DescriptorBudget, AMovedLeaseIsGivenBackOnce) {
  DescriptorBudget budget(2);
  auto first = budget.try_acquire();
  DescriptorBudget::Lease moved(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from lease is empty
  EXPECT_TRUE(moved);
  EXPECT_EQ(budget.in_use(), 1u);

  auto second = budget.try_acquire();
  moved = std::move(second);  // gives the first back, keeps the second
  EXPECT_EQ(budget.in_use(), 1u);
  moved.release();
  // The second release must do nothing: giving back twice would push the count below the leases
  // really held.
  moved.release();
  EXPECT_FALSE(moved);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DescriptorBudget, RunningLowAsksTheReclaimersOncePerInterval) {
  DescriptorBudget budget(16);  // low with none free
  int asked = 0;
  budget.add_reclaimer([&] { ++asked; });
  std::vector<DescriptorBudget::Lease> held;
  for (int i = 0; i < 15; ++i) held.push_back(budget.try_acquire());
  EXPECT_FALSE(budget.low());
  EXPECT_EQ(asked, 0) << "plenty free";
  // This takes the 16th of 16, so a granted lease, not a refusal, is what asks here.
  held.push_back(budget.try_acquire());
  EXPECT_TRUE(budget.low());
  EXPECT_EQ(asked, 1) << "the last one taken";
  // A burst of refusals right after asks no one again.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(budget.try_acquire());
  // Each of the ten refusals could ask by itself, but they fall into the interval opened by the
  // last grant.
  EXPECT_EQ(asked, 1);
}

TEST(DescriptorBudget, ARefusalAsksTheReclaimersEvenWhenNotLow) {
  DescriptorBudget budget(16);
  int asked = 0;
  budget.add_reclaimer([&] { ++asked; });
  // Even a first lease would leave only 15 free, so it is refused with nothing taken.
  EXPECT_FALSE(budget.try_acquire(16));
  EXPECT_FALSE(budget.low());
  EXPECT_EQ(asked, 1);
}

TEST(DescriptorBudget, ARemovedReclaimerIsNotAsked) {
  DescriptorBudget budget(1);
  int asked = 0;
  budget.remove_reclaimer(budget.add_reclaimer([&] { ++asked; }));
  // Held in a variable so the next attempt is refused; taking the last lease and being refused
  // would each have asked a registered reclaimer.
  auto lease = budget.try_acquire();
  EXPECT_FALSE(budget.try_acquire());
  EXPECT_EQ(asked, 0);
}

TEST(DescriptorBudget, ConcurrentLeasesNeverExceedTheTotal) {
  constexpr std::size_t kTotal = 8;
  DescriptorBudget budget(kTotal);
  std::atomic<std::size_t> most{0};
  std::atomic<std::size_t> granted{0};
  std::vector<std::thread> threads;
  // Four threads wanting up to 3 leases each can ask for 12 at once against a total of 8, so
  // refusals can occur under contention.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::vector<DescriptorBudget::Lease> held;
        for (int j = 0; j < 3; ++j) {
          if (auto lease = budget.try_acquire()) {
            ++granted;
            held.push_back(std::move(lease));
          }
        }
        std::size_t seen = budget.in_use();
        std::size_t previous = most.load();
        // A failed exchange reloads `previous`, so the loop ends once this count is stored or
        // another thread has recorded one at least as high.
        while (seen > previous && !most.compare_exchange_weak(previous, seen)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kTotal);
  EXPECT_GT(granted.load(), 0u);
  // Each round's vector gives its leases back when it goes out of scope, so after the joins none
  // is left.
  EXPECT_EQ(budget.in_use(), 0u);
}

// The process's budget raises the soft limit to the hard one, and counts from it.
TEST(DescriptorBudget, TheProcessBudgetCountsFromTheRaisedLimit) {
  // Must come before getrlimit: obtaining the budget is what raises the soft limit, and an earlier
  // reading could still show the old one.
  const auto& budget = DescriptorBudget::process();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  if (limit.rlim_cur != RLIM_INFINITY) {
    const std::size_t processors = available_parallelism_or(1);
    EXPECT_EQ(budget.total(), DescriptorBudget::total_for_limit(limit.rlim_cur, processors));
    EXPECT_EQ(budget.reserved(), DescriptorBudget::reserve_for(processors));
  }
  EXPECT_EQ(&DescriptorBudget::process(), &budget);
}

}  // namespace
}  // namespace plovrek::utils
