/*
 * Keeps cached answers in a list ordered by insertion and finds the closest one by a linear scan.
 * Lookups share the lock and only skip expired entries; store takes it exclusively, appends, and
 * does the removal. The running byte total must change together with the list, so each removal
 * goes through one helper. An exception during a change marks the store broken for good, and
 * lookups and stores then return errors.
 */
#include "routing/plugins/semantic_cache_store.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "utils/json/parse.hpp"

namespace plovrek::routing::plugins {

namespace {

bool live(const SemanticCacheEntry& entry, std::chrono::steady_clock::time_point now) {
  return now - entry.created_at <= entry.ttl;
}

}  // namespace

// For (1, 0) and (1, 1) the dot product is 1 and the norm product about 1.414, so the cosine is
// about 0.707 and the result about 0.854.
float semantic_similarity(std::span<const float> query, std::span<const float> entry) {
  float dot = 0.0f;
  const std::size_t n = std::min(query.size(), entry.size());
  for (std::size_t i = 0; i < n; ++i) dot += query[i] * entry[i];
  float nq = 0.0f;
  for (float v : query) nq += v * v;
  float ne = 0.0f;
  for (float v : entry) ne += v * v;
  // The floor avoids dividing by zero for a zero vector, and the clamp removes rounding that would
  // push the cosine just past 1 or -1.
  const float cos = std::clamp(dot / std::max(std::sqrt(nq) * std::sqrt(ne), 1e-8f), -1.0f, 1.0f);
  return std::clamp((cos + 1.0f) * 0.5f, 0.0f, 1.0f);
}

std::expected<std::optional<std::pair<nlohmann::json, float>>, PluginError>
SemanticCacheStore::find_similar(const std::string& model, std::uint64_t context_hash,
                                 const std::vector<float>& query, float threshold) const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return std::unexpected(PluginError::internal("Failed to acquire cache read lock"));
  const SemanticCacheEntry* best = nullptr;
  float best_similarity = 0.0f;
  for (const auto& entry : entries_) {
    if (!live(entry, clock_()) || entry.model != model || entry.context_hash != context_hash) {
      continue;
    }
    const float similarity = semantic_similarity(query, entry.embedding);
    // Written as a negated >= so that a NaN similarity is rejected too; a plain < would let it
    // through.
    if (!(similarity >= threshold)) continue;
    // The strict > keeps the earlier entry on a tie, and the list runs from oldest to newest.
    if (!best || similarity > best_similarity) {
      best = &entry;
      best_similarity = similarity;
    }
  }
  if (!best) return std::nullopt;
  // Copies the response while the lock is still held, since `best` points into the list and a
  // later store may remove that entry.
  return std::pair{best->response, best_similarity};
}

std::expected<bool, PluginError> SemanticCacheStore::store(const std::string& model,
                                                           std::uint64_t context_hash,
                                                           std::vector<float> embedding,
                                                           nlohmann::json response,
                                                           std::chrono::nanoseconds ttl) {
  // Weighed before the lock is taken: the answer is walked whole.
  const std::size_t bytes = sizeof(SemanticCacheEntry) + embedding.size() * sizeof(float) +
                            model.size() + utils::json::estimated_bytes(response);
  std::unique_lock lock(mutex_);
  if (poisoned_)
    return std::unexpected(PluginError::internal("Failed to acquire cache write lock"));
  // Checked before anything changes, so a refused answer evicts nothing. It also ensures that the
  // new entry alone fits the budget.
  if (bytes > std::min(bytes_.max_entry, bytes_.budget)) return false;
  try {
    // One reading of the clock serves as the creation time and for the expiry pass, so all entries
    // are judged at the same moment.
    const auto now = clock_();
    entries_.push_back(SemanticCacheEntry{std::move(embedding), std::move(response), model, now,
                                          ttl, context_hash, bytes});
    stored_bytes_ += bytes;
    const auto drop = [this](const SemanticCacheEntry& entry) { stored_bytes_ -= entry.bytes; };
    entries_.remove_if([&](const SemanticCacheEntry& entry) {
      if (live(entry, now)) return false;
      drop(entry);
      return true;
    });
    // With a budget of 100 and entries of 40, 50 and a new 30, the total of 120 drops the oldest
    // and stops at 80.
    while (entries_.size() > max_entries_ || stored_bytes_ > bytes_.budget) {
      drop(entries_.front());
      entries_.pop_front();
    }
  } catch (...) {
    // The list may be half changed: refuse every later use rather than serve from it.
    poisoned_ = true;
    return std::unexpected(PluginError::internal("Failed to acquire cache write lock"));
  }
  return true;
}

std::size_t SemanticCacheStore::entry_count() const {
  std::shared_lock lock(mutex_);
  return poisoned_ ? 0 : entries_.size();
}

std::size_t SemanticCacheStore::stored_bytes() const {
  std::shared_lock lock(mutex_);
  return poisoned_ ? 0 : stored_bytes_;
}

}  // namespace plovrek::routing::plugins
