#include "cache/tpot_cache.hpp"

#include <cmath>

namespace plovrek::cache {

boost::asio::awaitable<void> TpotCache::update_tpot(std::string model, double latency_seconds,
                                                    std::uint32_t output_tokens) {
  if (output_tokens == 0 || !std::isfinite(latency_seconds)) co_return;
  const double tpot = latency_seconds / static_cast<double>(output_tokens);
  auto entries = co_await entries_.write();
  auto it = entries->find(model);
  if (it == entries->end()) {
    entries->emplace(std::move(model), TpotEntry{tpot, 1});
  } else {
    it->second.average = (1.0 - kAlpha) * it->second.average + tpot * kAlpha;
    it->second.sample_count += 1;
  }
}

boost::asio::awaitable<std::optional<TpotEntry>> TpotCache::get_entry(std::string model) {
  auto entries = co_await entries_.read();
  auto it = entries->find(model);
  if (it == entries->end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<std::optional<double>> TpotCache::get_tpot(std::string model) {
  auto entry = co_await get_entry(std::move(model));
  if (!entry) co_return std::nullopt;
  co_return entry->average;
}

boost::asio::awaitable<std::unordered_map<std::string, double>> TpotCache::get_tpot_for_models(
    std::vector<std::string> models) {
  std::unordered_map<std::string, double> out;
  auto entries = co_await entries_.read();
  for (auto& name : models) {
    auto it = entries->find(name);
    if (it != entries->end()) out.emplace(std::move(name), it->second.average);
  }
  co_return out;
}

boost::asio::awaitable<std::unordered_map<std::string, double>> TpotCache::get_all_tpot() {
  std::unordered_map<std::string, double> out;
  auto entries = co_await entries_.read();
  for (const auto& [name, entry] : *entries) out.emplace(name, entry.average);
  co_return out;
}

}  // namespace plovrek::cache
