#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache/keys.hpp"
#include "cache/ttl_cache.hpp"

namespace plovrek::cache {

// Sentence embeddings remembered across requests, keyed by text, model key and context window.
// Bounded by an entry count, no expiry. Copies are handles to the same entries. The cache never
// fails a request: a failing cache operation is logged and the caller computes directly.
class EmbeddingCache {
 public:
  using Embedding = std::vector<float>;
  // Error texts are display texts; the caller wraps them.
  using Computation =
      std::function<boost::asio::awaitable<std::expected<Embedding, std::string>>()>;
  using Store = TtlCache<Embedding, std::string>;

  explicit EmbeddingCache(std::uint64_t capacity);
  // For tests: a cache over a given store.
  explicit EmbeddingCache(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // The stored embedding, else the value of `compute` (called at most once, and only by one of
  // several concurrent callers of one key), stored when it succeeds.
  boost::asio::awaitable<std::expected<Embedding, std::string>> get_or_compute(
      const EmbeddingCacheKey& key, Computation compute) const;

  boost::asio::awaitable<void> insert(const EmbeddingCacheKey& key, Embedding value) const;

  std::uint64_t entry_count() const { return store_->entry_count(); }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace plovrek::cache
