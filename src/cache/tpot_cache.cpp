/*
 * Keeps an exponential moving average of seconds per output token for each model. Samples enter
 * through record(), which holds mutex_ exclusively; the lookups share it and return copies, so
 * nothing they hand out points into the map after the lock is gone.
 */
#include "cache/tpot_cache.hpp"

#include <cmath>

namespace plovrek::cache {

boost::asio::awaitable<void> TpotCache::update_tpot(std::string model, double latency_seconds,
                                                    std::uint32_t output_tokens) {
  record(std::move(model), latency_seconds, output_tokens);
  co_return;
}

void TpotCache::record(std::string model, double latency_seconds, std::uint32_t output_tokens) {
  if (output_tokens == 0 || !std::isfinite(latency_seconds)) return;
  const double tpot = latency_seconds / static_cast<double>(output_tokens);
  std::unique_lock lock(mutex_);
  auto it = entries_.find(model);
  if (it == entries_.end()) {
    // The first sample becomes the average unblended; blending it with a zero start would turn
    // 0.10 into 0.03.
    entries_.emplace(std::move(model), TpotEntry{tpot, 1});
  } else {
    // With kAlpha at 0.3, an average of 0.10 and a sample of 0.20 give 0.07 + 0.06 = 0.13.
    it->second.average = (1.0 - kAlpha) * it->second.average + tpot * kAlpha;
    it->second.sample_count += 1;
  }
}

boost::asio::awaitable<std::optional<TpotEntry>> TpotCache::get_entry(std::string model) {
  std::optional<TpotEntry> out;
  {
    std::shared_lock lock(mutex_);
    if (auto it = entries_.find(model); it != entries_.end()) out = it->second;
  }
  co_return out;
}

std::unordered_map<std::string, double> TpotCache::tpot_for_models(
    const std::vector<std::string>& models) const {
  std::unordered_map<std::string, double> out;
  std::shared_lock lock(mutex_);
  for (const auto& name : models) {
    auto it = entries_.find(name);
    if (it != entries_.end()) out.emplace(name, it->second.average);
  }
  return out;
}

std::unordered_map<std::string, double> TpotCache::all_tpot() const {
  std::unordered_map<std::string, double> out;
  std::shared_lock lock(mutex_);
  for (const auto& [name, entry] : entries_) out.emplace(name, entry.average);
  return out;
}

}  // namespace plovrek::cache
