#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/metric.hpp"
#include "metrics/thread_cells.hpp"

namespace plovrek::metrics::detail {

// Hash and equality over stored label values that also accept a list of views, so a lookup
// never has to build the key it looks for.
struct LabelKeyHash {
  using is_transparent = void;

  template <class Range>
  std::size_t operator()(const Range& values) const noexcept {
    std::size_t h = values.size();
    for (std::string_view v : values) {
      h ^= std::hash<std::string_view>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

struct LabelKeyEqual {
  using is_transparent = void;

  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::ranges::equal(a, b, [](std::string_view x, std::string_view y) { return x == y; });
  }
};

// Up to eight bytes from each end of `v`, read with fixed-size loads (a copy of a length known
// only at run time is a call to memcpy); the two may overlap.
inline std::pair<std::uint64_t, std::uint64_t> memo_ends(std::string_view v) noexcept {
  const char* p = v.data();
  const std::size_t n = v.size();
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  if (n >= 8) {
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    head = a;
    tail = b;
  } else if (n > 0) {
    head = static_cast<unsigned char>(p[0]) |
           static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8;
    tail = static_cast<unsigned char>(p[n - 1]);
  }
  return {head, tail};
}

// A cheap hash for the memo's slot: each value's length and up to eight bytes from each end. A
// memo hit is confirmed by comparing the values, so collisions only cost a map lookup.
inline std::size_t series_memo_hash(LabelValues values) noexcept {
  std::uint64_t h = values.size();
  for (std::string_view v : values) {
    const auto [head, tail] = memo_ends(v);
    h = (h ^ v.size() ^ head) * 0x9e3779b97f4a7c15ULL;
    h = (h ^ tail ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL;
  }
  return static_cast<std::size_t>(h ^ (h >> 32));
}

// Whether a memo entry's stored values are `values`. A value of at most 16 bytes is compared by
// the fixed-size loads of memo_ends, which then cover all its bytes; a longer one by memcmp.
inline bool memo_key_equal(const std::vector<std::string>& key, LabelValues values) noexcept {
  if (key.size() != values.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const std::string_view stored = key[i];
    const std::string_view value = values[i];
    if (stored.size() != value.size()) return false;
    if (value.size() <= 16 ? memo_ends(stored) != memo_ends(value) : stored != value) return false;
  }
  return true;
}

inline std::atomic<std::uint64_t> next_series_map{1};

// The series of one labelled metric, keyed by their label values. Series are created on first
// use and never removed, so a series' address stays valid for the life of the map.
template <class Series>
class SeriesMap {
 public:
  using Key = std::vector<std::string>;

  SeriesMap() = default;
  SeriesMap(const SeriesMap&) = delete;
  SeriesMap& operator=(const SeriesMap&) = delete;

  // What `pick(series)` gives for the series of `values` (a pointer), the series created from
  // `make()` when it does not exist yet. The thread's memo and series index keep a non-null pick,
  // so a repeated look-up takes no lock and calls neither. Only the creation of a series takes
  // the exclusive lock and allocates.
  template <class Make, class Pick>
  auto picked(LabelValues values, Make&& make, Pick&& pick) const {
    using Picked = decltype(pick(std::declval<Series&>()));
    const std::size_t hash = series_memo_hash(values);
    const std::size_t set = (hash ^ (id_ * 0x9e3779b97f4a7c15ULL)) % kSeriesMemoSets;
    SeriesMemoEntry* ways = &series_memo[set * kSeriesMemoWays];
    for (std::size_t way = 0; way < kSeriesMemoWays; ++way) {
      const SeriesMemoEntry& memo = ways[way];
      if (memo.map == id_ && memo.hash == hash &&
          memo_key_equal(*static_cast<const Key*>(memo.key), values)) {
        return static_cast<Picked>(memo.cell);
      }
    }
    // The newest entry goes first; the oldest of the set drops out.
    auto memoize = [&](const SeriesMemoEntry& entry) {
      std::copy_backward(ways, ways + kSeriesMemoWays - 1, ways + kSeriesMemoWays);
      ways[0] = entry;
    };
    ThreadSeriesIndex* index = this_thread_series_index();
    const std::size_t slot = hash ^ (id_ * 0x9e3779b97f4a7c15ULL);
    if (index != nullptr) {
      // An entry of another map is told apart by its number before its key is read: the key of a
      // destroyed map is never followed.
      for (auto [it, end] = index->equal_range(slot); it != end; ++it) {
        const SeriesMemoEntry& entry = it->second;
        if (entry.map == id_ && entry.hash == hash &&
            memo_key_equal(*static_cast<const Key*>(entry.key), values)) {
          memoize(entry);
          return static_cast<Picked>(entry.cell);
        }
      }
    }
    auto [key, series] = get_or_create(values, std::forward<Make>(make));
    Picked picked = pick(*series);
    if (picked != nullptr) {
      const SeriesMemoEntry entry{id_, hash, key, picked};
      memoize(entry);
      if (index != nullptr) index->emplace(slot, entry);
    }
    return picked;
  }

  // The series of `values`, created from `make()` when it does not exist yet.
  template <class Make>
  Series& series(LabelValues values, Make&& make) const {
    return *get_or_create(values, std::forward<Make>(make)).second;
  }

  const Series* find(LabelValues values) const {
    std::shared_lock lock(mutex_);
    auto it = series_.find(values);
    return it == series_.end() ? nullptr : it->second.get();
  }

  // Every series, ordered by its label values.
  std::vector<std::pair<const Key*, const Series*>> sorted() const {
    std::vector<std::pair<const Key*, const Series*>> out;
    {
      std::shared_lock lock(mutex_);
      out.reserve(series_.size());
      for (const auto& [key, series] : series_) out.emplace_back(&key, series.get());
    }
    std::ranges::sort(out, [](const auto& a, const auto& b) { return *a.first < *b.first; });
    return out;
  }

 private:
  template <class Make>
  std::pair<const Key*, Series*> get_or_create(LabelValues values, Make&& make) const {
    {
      std::shared_lock lock(mutex_);
      if (auto it = series_.find(values); it != series_.end()) {
        return {&it->first, it->second.get()};
      }
    }
    std::unique_lock lock(mutex_);
    if (auto it = series_.find(values); it != series_.end()) return {&it->first, it->second.get()};
    Key key(values.begin(), values.end());
    auto [it, inserted] = series_.emplace(std::move(key), make());
    return {&it->first, it->second.get()};
  }

  const std::uint64_t id_ = next_series_map.fetch_add(1, std::memory_order_relaxed);
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<Key, std::unique_ptr<Series>, LabelKeyHash, LabelKeyEqual> series_;
};

}  // namespace plovrek::metrics::detail
