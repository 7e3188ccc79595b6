#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "cache/model_cache_key.hpp"
#include "cache/ttl_cache.hpp"

namespace plovrek::cache::model_cache {

// Successful buffered upstream answers by request key, bounded by a time to live from insertion
// and an entry count. One instance is shared by every call; copies share it too. Concurrent calls
// for one key share one computation. Updates the cache metrics under the backend
// "model_response".
class ModelResponseCache {
 public:
  // The upstream call: the answer's bytes, or the display text of its failure.
  using Computation =
      std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

  static ModelResponseCache with_ttl_and_capacity(std::chrono::nanoseconds ttl,
                                                  std::uint64_t capacity,
                                                  MonotonicClock clock = steady_now);

  // The cached bytes, or those of a computation: this call's own, or that of a concurrent call
  // for the same key. A failure (never stored) is the failed computation's text.
  boost::asio::awaitable<std::expected<std::string, std::string>> get_or_compute(
      const ModelCacheKey& key, const Computation& computation) const;

  std::uint64_t entry_count() const;

 private:
  using Store = TtlCache<std::string, std::string>;
  explicit ModelResponseCache(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::shared_ptr<Store> store_;
};

}  // namespace plovrek::cache::model_cache
