#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace plovrek::cache {

// One model's smoothed seconds per output token and the number of samples folded in.
struct TpotEntry {
  double average = 0.0;
  std::uint64_t sample_count = 0;
};

// Per-model moving average of the time per output token observed since start-up. Shared by
// reference. Every operation holds a short thread lock for one map lookup or update and never
// suspends while holding it: an asynchronous lock would queue one suspended writer per answered
// request under load (each hand-off a cross-thread wake-up), growing without bound.
class TpotCache {
 public:
  static constexpr double kAlpha = 0.3;

  TpotCache() = default;
  TpotCache(const TpotCache&) = delete;
  TpotCache& operator=(const TpotCache&) = delete;

  // Folds one call in: latency / tokens. A sample with 0 tokens or a non-finite latency is
  // ignored (a single NaN would poison the average for good).
  void record(std::string model, double latency_seconds, std::uint32_t output_tokens);
  // record() as a coroutine.
  boost::asio::awaitable<void> update_tpot(std::string model, double latency_seconds,
                                           std::uint32_t output_tokens);

  // The averages of the listed models that have one (a name listed twice gives one pair), and
  // of every model.
  std::unordered_map<std::string, double> tpot_for_models(
      const std::vector<std::string>& models) const;
  std::unordered_map<std::string, double> all_tpot() const;

  // One model's entry, sample count included: what the tests read.
  boost::asio::awaitable<std::optional<TpotEntry>> get_entry(std::string model);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, TpotEntry> entries_;
};

}  // namespace plovrek::cache
