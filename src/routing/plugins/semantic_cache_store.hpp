#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "routing/plugins/plugin_error.hpp"

namespace plovrek::routing::plugins {

// One cached answer: the question's embedding, the whole response body, the primary model it
// belongs to and the hash of the conversation before the question.
struct SemanticCacheEntry {
  std::vector<float> embedding;
  nlohmann::json response;
  std::string model;
  std::chrono::steady_clock::time_point created_at;
  std::chrono::nanoseconds ttl;
  std::uint64_t context_hash = 0;
  std::size_t bytes = 0;  // estimated heap bytes of the entry
};

// (cos + 1) / 2 of two embeddings in f32, the norm product floored at 1e-8: 1 for the same
// direction, 0.5 for orthogonal vectors or a zero vector, 0 for opposite ones.
float semantic_similarity(std::span<const float> query, std::span<const float> entry);

// The entry limit when the configuration sets none.
inline constexpr std::size_t kDefaultSemanticCacheMaxEntries = 2000;
// The estimated bytes the store holds at most, embeddings and answers together.
inline constexpr std::size_t kSemanticCacheByteBudget = 256u * 1024u * 1024u;
// Entries estimated above this are never stored.
inline constexpr std::size_t kMaxSemanticCacheEntryBytes = 1024u * 1024u;

struct SemanticCacheByteLimits {
  std::size_t budget = kSemanticCacheByteBudget;
  std::size_t max_entry = kMaxSemanticCacheEntryBytes;
};

// The store of cached answers that every rule's semantic cache shares, oldest first. An entry lives
// while its age is at most its ttl. Thread-safe; the lock is held only for short CPU-bound
// sections.
class SemanticCacheStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SemanticCacheStore(std::size_t max_entries,
                              Clock clock = &std::chrono::steady_clock::now,
                              SemanticCacheByteLimits bytes = {})
      : max_entries_(max_entries), clock_(std::move(clock)), bytes_(bytes) {}

  // The most similar live entry of this model and context at or above the threshold; the
  // oldest among equals.
  std::expected<std::optional<std::pair<nlohmann::json, float>>, PluginError> find_similar(
      const std::string& model, std::uint64_t context_hash, const std::vector<float>& query,
      float threshold) const;

  // Appends the entry, drops the expired ones, then the oldest beyond the entry limit or the byte
  // budget. False when the entry is above the per-entry byte limit and was not stored.
  std::expected<bool, PluginError> store(const std::string& model, std::uint64_t context_hash,
                                         std::vector<float> embedding, nlohmann::json response,
                                         std::chrono::nanoseconds ttl);

  // Entries held, expired ones not yet removed included; 0 when the store is broken.
  std::size_t entry_count() const;
  // Their estimated bytes.
  std::size_t stored_bytes() const;

 private:
  const std::size_t max_entries_;
  const Clock clock_;
  const SemanticCacheByteLimits bytes_;
  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;  // an exception left the write section; set under the write lock
  std::list<SemanticCacheEntry> entries_;
  std::size_t stored_bytes_ = 0;  // the sum of the entries' `bytes`
};

}  // namespace plovrek::routing::plugins
