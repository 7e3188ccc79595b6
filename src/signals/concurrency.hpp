#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "signals/nn/threads.hpp"
#include "utils/async/blocking.hpp"
#include "utils/async/join_error.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/semaphore.hpp"
#include "utils/available_parallelism.hpp"

// The inference gate: one process-wide counting semaphore bounds how much local model work runs
// at once, and every inference job runs on the inference pool holding one of its permits.
namespace plovrek::signals::concurrency {

inline constexpr std::size_t kMaxInferenceConcurrency = 1024;
inline constexpr const char* kConcurrencyEnv = "PLOVREK_MAX_INFERENCE_CONCURRENCY";

using utils::available_parallelism;

using ParallelismProbe = std::optional<std::size_t> (*)();

// The permit count: the configured value (0 gives 1, above 1024 gives 1024), else the
// environment variable, else the processor count clamped to 2..4 (2 when unknown).
std::size_t resolve_inference_concurrency(std::optional<std::size_t> configured,
                                          ParallelismProbe probe = available_parallelism);

// Resolves the permit count as above, logs it and creates the semaphore.
std::shared_ptr<utils::async::Semaphore> build_inference_semaphore(
    std::optional<std::size_t> configured);
// The same for a count resolved earlier (to size the inference pool), so that its warnings are
// not logged twice.
std::shared_ptr<utils::async::Semaphore> build_inference_semaphore_of(std::size_t permits);

// Runs `work` on `pool` as an inference job holding `permit` (when given) until the work has
// returned or thrown; the permit is released on the pool thread. A gated job counts as a
// running inference job (nn::JobScope): the job that finds the lead free runs on the inference
// lead thread with the processors the other jobs leave, the others with one thread each
// (nn::team_size_for); a batch may be split further into single-threaded shares
// (nn::shares_for, BatchQueue).
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, utils::async::JoinError>> run_permitted(
    boost::asio::thread_pool& pool, std::optional<utils::async::Permit> permit, bool gated,
    F work) {
  std::optional<nn::LeadClaim> lead = gated ? nn::LeadClaim::try_take() : std::nullopt;
  boost::asio::thread_pool& runner = lead ? utils::async::inference_lead_pool() : pool;
  // Named rather than a temporary of the co_await expression: g++ 12 destroys some of those
  // twice.
  auto job = [permit = std::move(permit), lead = std::move(lead), work = std::move(work),
              gated]() mutable -> R {
    auto held = std::move(permit);  // dropped after the work returns or while it unwinds
    auto claim = std::move(lead);
    std::optional<nn::JobScope> running;
    if (gated) {
      running.emplace(claim.has_value());
      nn::refresh_team();
    }
    return work();
  };
  co_return co_await utils::async::run_blocking(runner, std::move(job));
}

// Runs `work` on `pool` as above, holding one permit of `semaphore` (when given) taken in the
// caller's task before the job is queued.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, utils::async::JoinError>> run_gated_blocking(
    boost::asio::thread_pool& pool, std::shared_ptr<utils::async::Semaphore> semaphore, F work) {
  std::optional<utils::async::Permit> permit;
  if (semaphore) {
    utils::async::Permit taken = co_await utils::async::acquire_owned(semaphore);
    permit.emplace(std::move(taken));
  }
  co_return co_await run_permitted(pool, std::move(permit), semaphore != nullptr, std::move(work));
}

// The same on the current run time's inference pool.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, utils::async::JoinError>> run_gated_blocking(
    std::shared_ptr<utils::async::Semaphore> semaphore, F work) {
  co_return co_await run_gated_blocking(utils::async::inference_pool(), std::move(semaphore),
                                        std::move(work));
}

}  // namespace plovrek::signals::concurrency
