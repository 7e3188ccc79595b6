#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plovrek::usage {

// Hashes std::string and std::string_view alike, so lookups by view allocate nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// A hash map from text keys split into `Shards` independently locked parts. Values live in the
// map's nodes and never move, so a value may be an atomic that callers update while holding the
// shard for reading. Entries are only added or replaced, except through `erase`.
template <class V, std::size_t Shards = 16>
class ShardedMap {
 public:
  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Calls fn(value) with the key's shard held for reading; false when the key is absent.
  template <class F>
  bool visit(std::string_view key, F&& fn) {
    Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return false;
    std::forward<F>(fn)(it->second);
    return true;
  }

  template <class F>
  bool visit(std::string_view key, F&& fn) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return false;
    std::forward<F>(fn)(it->second);
    return true;
  }

  // Calls fn(value) for the key's entry, inserting V(make()) first when the key is absent. An
  // existing key is handled under the shard's read access; a concurrent insertion of the same
  // key keeps the first entry and discards make()'s value.
  template <class Make, class F>
  void visit_or_insert(std::string_view key, Make&& make, F&& fn) {
    Shard& shard = shard_for(key);
    {
      std::shared_lock lock(shard.mutex);
      auto it = shard.entries.find(key);
      if (it != shard.entries.end()) {
        std::forward<F>(fn)(it->second);
        return;
      }
    }
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) {
      it = shard.entries.try_emplace(std::string(key), std::forward<Make>(make)()).first;
    }
    std::forward<F>(fn)(it->second);
  }

  // Calls fn(value) with the shard held for writing; a missing entry is value-initialised first.
  template <class F>
  void upsert(std::string_view key, F&& fn) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) it = shard.entries.try_emplace(std::string(key)).first;
    std::forward<F>(fn)(it->second);
  }

  // True when the key was inserted, false when it was already present.
  bool insert(std::string_view key) {
    Shard& shard = shard_for(key);
    {
      std::shared_lock lock(shard.mutex);
      if (shard.entries.contains(key)) return false;
    }
    std::unique_lock lock(shard.mutex);
    if (shard.entries.contains(key)) return false;
    shard.entries.try_emplace(std::string(key));
    return true;
  }

  // True when the key was present.
  bool erase(std::string_view key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return false;
    shard.entries.erase(it);
    return true;
  }

  bool contains(std::string_view key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.entries.contains(key);
  }

  // Calls fn(key, value) for every entry, one shard at a time, each held for reading while its
  // entries are visited.
  template <class F>
  void for_each(F&& fn) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, value] : shard.entries) fn(key, value);
    }
  }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for_each([&out](const std::string& key, const V&) { out.push_back(key); });
    return out;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      n += shard.entries.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, V, TextHash, std::equal_to<>> entries;
  };

  // The high bits pick the shard so that the low bits the buckets use stay independent of it.
  static std::size_t shard_index(std::string_view key) {
    std::size_t h = TextHash{}(key);
    return (h >> (sizeof(std::size_t) * 8 - 16)) % Shards;
  }
  Shard& shard_for(std::string_view key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(std::string_view key) const { return shards_[shard_index(key)]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace plovrek::usage
