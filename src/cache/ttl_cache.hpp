#pragma once

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/async/mutex.hpp"

namespace plovrek::cache {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

// A time to live of `seconds`, saturated to the largest duration the clock can hold.
inline std::chrono::nanoseconds ttl_from_seconds(std::uint64_t seconds) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  if (seconds >
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kMax).count())) {
    return kMax;
  }
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Bounds by bytes for a cache whose values vary widely in size. A value weighs `weigh` of it, an
// entry its key's bytes plus its value's weight; the stored entries together weigh at most
// `budget`, and a value weighing more than `max_value` is handed to its callers but never stored.
template <class V>
struct ByteBounds {
  std::uint64_t budget = 0;
  std::uint64_t max_value = 0;
  std::function<std::uint64_t(const V&)> weigh;
};

namespace detail {

// One lock's share of a TtlCache: the keys whose hash falls to it, with its own share of the
// bounds. Every operation of the cache on a key is this shard's, under its one mutex.
template <class V, class E>
class TtlShard {
 public:
  TtlShard(std::chrono::nanoseconds ttl, std::uint64_t capacity, std::optional<ByteBounds<V>> bytes,
           const MonotonicClock& clock)
      : ttl_(ttl), capacity_(capacity), clock_(clock), bytes_(std::move(bytes)) {}
  TtlShard(const TtlShard&) = delete;
  TtlShard& operator=(const TtlShard&) = delete;

  std::optional<V> get(std::string_view key) {
    Locked locked(*this);
    remove_expired(clock_(), locked);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second.value;
  }

  void insert(std::string key, V value) {
    const std::uint64_t value_weight = weigh(value);
    insert_weighed(std::move(key), std::move(value), value_weight);
  }

  // The number of live entries (expired ones are removed first). Without the lock while the
  // oldest entry is still live: the count kept with every change is then exact.
  std::uint64_t entry_count(std::chrono::steady_clock::time_point now) {
    if (now < oldest_expiry_.load(std::memory_order_relaxed)) {
      return size_.load(std::memory_order_relaxed);
    }
    Locked locked(*this);
    remove_expired(now, locked);
    return entries_.size();
  }

  // The weight of the live entries; 0 for a cache without byte bounds.
  std::uint64_t stored_bytes(std::chrono::steady_clock::time_point now) {
    Locked locked(*this);
    remove_expired(now, locked);
    return stored_bytes_;
  }

  // `loader` is a callable returning `awaitable<std::expected<V, E>>`; it is called at most
  // once, and only when no value is stored and no other loader for the key finishes first.
  // Pass a named callable: g++ 12 destroys closures made inside a co_await expression twice.
  template <class Loader>
  boost::asio::awaitable<std::expected<V, E>> get_or_load(std::string key, const Loader& loader) {
    // One locked step finds a stored value or joins the key's flight: hits on a hot key never
    // queue on its outcome lock.
    Joined joined = find_or_join(key);
    if (joined.value) co_return std::move(*joined.value);
    FlightUse use(*this, key, joined.flight);
    auto outcome = co_await joined.flight->outcome.lock();
    if (*outcome) co_return **outcome;
    // A caller that joined an older flight whose loader was abandoned may find a value stored
    // since; the flight's first caller found none under the same lock that made the flight.
    if (!joined.first) {
      if (auto present = get(key)) co_return std::move(*present);
    }
    std::expected<V, E> result = co_await loader();
    // A value too heavy to keep is not even copied.
    const std::uint64_t value_weight = result ? weigh(*result) : 0;
    const bool keep = result && (!bytes_ || value_weight <= bytes_->max_value);
    // Later callers start afresh: they find the stored value, or load again after a failure.
    // Those already in the flight wait for the outcome lock held here; without them the outcome
    // is not copied.
    std::optional<V> stored;
    if (keep) stored = *result;
    if (use.store_and_leave(std::move(stored), value_weight)) *outcome = result;
    co_return result;
  }

 private:
  // Called outside the cache's lock: a weigher may walk the value.
  std::uint64_t weigh(const V& value) const { return bytes_ ? bytes_->weigh(value) : 0; }

  struct Locked;

  void insert_weighed(std::string key, V value, std::uint64_t value_weight) {
    Locked locked(*this);
    insert_locked(std::move(key), std::move(value), value_weight, locked);
  }

  void insert_locked(std::string key, V value, std::uint64_t value_weight, Locked& locked) {
    const std::uint64_t weight = bytes_ ? key.size() + value_weight : 0;
    const auto now = clock_();
    remove_expired(now, locked);
    if (auto found = entries_.find(key); found != entries_.end()) erase(found, locked);
    if (capacity_ == 0) return;
    if (bytes_ && (value_weight > bytes_->max_value || weight > bytes_->budget)) return;
    while (entries_.size() >= capacity_ ||
           (bytes_ && !order_.empty() && stored_bytes_ + weight > bytes_->budget)) {
      erase(entries_.find(order_.front()), locked);
    }
    order_.push_back(key);
    auto order = std::prev(order_.end());
    entries_.emplace(std::move(key), Entry{std::move(value), expiry(now), order, weight});
    stored_bytes_ += weight;
    locked.changed = true;
  }

  struct Entry {
    V value;
    std::chrono::steady_clock::time_point expires;
    std::list<std::string>::iterator order;
    std::uint64_t weight = 0;
  };

  // The loads of one key: the outcome of the loader that finished, behind the lock the loader
  // holds while it runs. `users` counts the callers holding it (under the cache's mutex).
  struct Flight {
    utils::async::Mutex<std::optional<std::expected<V, E>>> outcome;
    std::size_t users = 0;
  };

  // Leaves the flight when the call ends in any way; the last caller out removes it.
  class FlightUse {
   public:
    FlightUse(TtlShard& cache, const std::string& key, std::shared_ptr<Flight> flight)
        : cache_(cache), key_(key), flight_(std::move(flight)) {}
    FlightUse(const FlightUse&) = delete;
    FlightUse& operator=(const FlightUse&) = delete;
    ~FlightUse() {
      if (left_) return;
      std::lock_guard lock(cache_.mutex_);
      if (--flight_->users == 0) cache_.detach_locked(key_, flight_);
    }

    // The loader's end, in one locked step: stores `value` (when given), takes the flight off
    // the key and leaves it. Whether other callers still hold the flight.
    bool store_and_leave(std::optional<V> value, std::uint64_t value_weight) {
      std::string key = value ? key_ : std::string();
      Locked locked(cache_);
      if (value) cache_.insert_locked(std::move(key), std::move(*value), value_weight, locked);
      cache_.detach_locked(key_, flight_);
      left_ = true;
      return --flight_->users > 0;
    }

   private:
    TtlShard& cache_;
    std::string key_;
    std::shared_ptr<Flight> flight_;
    bool left_ = false;
  };

  // A stored value, or the key's flight and whether this caller started it.
  struct Joined {
    std::optional<V> value;
    std::shared_ptr<Flight> flight;
    bool first = false;
  };

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  template <class T>
  using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

  // The cache's lock, and the entries taken out while it is held: they are destroyed after it
  // is released (members go in reverse order), since destroying a value may walk a whole tree.
  // A change publishes the count before the lock is released.
  struct Locked {
    explicit Locked(TtlShard& cache) : shard(cache), lock(cache.mutex_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() {
      if (changed) shard.publish_count();
    }
    TtlShard& shard;
    bool changed = false;
    std::vector<typename TextMap<Entry>::node_type> dropped;
    std::unique_lock<std::mutex> lock;
  };

  Joined find_or_join(const std::string& key) {
    Locked locked(*this);
    remove_expired(clock_(), locked);
    if (auto found = entries_.find(key); found != entries_.end()) {
      return Joined{found->second.value, nullptr, false};
    }
    auto& flight = flights_[key];
    const bool first = !flight;
    if (first) flight = std::make_shared<Flight>();
    ++flight->users;
    return Joined{std::nullopt, flight, first};
  }

  void detach_locked(const std::string& key, const std::shared_ptr<Flight>& flight) {
    auto found = flights_.find(key);
    if (found != flights_.end() && found->second == flight) flights_.erase(found);
  }

  std::chrono::steady_clock::time_point expiry(std::chrono::steady_clock::time_point now) const {
    const auto latest = std::chrono::steady_clock::time_point::max();
    if (ttl_ > latest - now) return latest;
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl_);
  }

  void erase(typename TextMap<Entry>::iterator found, Locked& locked) {
    stored_bytes_ -= found->second.weight;
    order_.erase(found->second.order);
    locked.dropped.push_back(entries_.extract(found));
    locked.changed = true;
  }

  // The count and the oldest entry's expiry for entry_count's unlocked read.
  void publish_count() {
    size_.store(entries_.size(), std::memory_order_relaxed);
    const auto oldest = order_.empty() ? std::chrono::steady_clock::time_point::max()
                                       : entries_.find(order_.front())->second.expires;
    oldest_expiry_.store(oldest, std::memory_order_relaxed);
  }

  // Entries expire in insertion order, so the expired ones are at the front.
  void remove_expired(std::chrono::steady_clock::time_point now, Locked& locked) {
    if (now < oldest_expiry_.load(std::memory_order_relaxed)) return;
    while (!order_.empty()) {
      auto found = entries_.find(order_.front());
      if (found->second.expires > now) break;
      erase(found, locked);
    }
  }

  const std::chrono::nanoseconds ttl_;
  const std::uint64_t capacity_;
  const MonotonicClock& clock_;
  const std::optional<ByteBounds<V>> bytes_;
  std::atomic<std::uint64_t> size_{0};
  std::atomic<std::chrono::steady_clock::time_point> oldest_expiry_{
      std::chrono::steady_clock::time_point::max()};
  std::mutex mutex_;
  TextMap<Entry> entries_;
  std::list<std::string> order_;  // keys, oldest insertion first
  std::uint64_t stored_bytes_ = 0;
  TextMap<std::shared_ptr<Flight>> flights_;
};

}  // namespace detail

// A concurrent map from text keys to values, bounded by an entry count, optionally by bytes, and
// by a time to live counted from insertion; when it is full the oldest insertions go. `get_or_load`
// runs at most one loader per key at a time: concurrent callers of the same key wait for it without
// holding a thread and share its outcome. A failure is handed to those waiters but never stored. A
// loader whose caller is abandoned (its coroutine cancelled or destroyed) leaves nothing behind,
// and the next waiter runs its own loader.
//
// A large cache is split by key hash into shards with a lock each, so that workers reaching it at
// once rarely wait for each other; the bounds are split with it and "oldest" is then within a
// shard. A cache too small to keep a useful share per shard stays one shard.
template <class V, class E = std::string>
class TtlCache {
 public:
  TtlCache(std::chrono::nanoseconds ttl, std::uint64_t capacity, MonotonicClock clock = steady_now)
      : clock_(std::move(clock)) {
    build(ttl, capacity, std::nullopt);
  }
  TtlCache(std::chrono::nanoseconds ttl, std::uint64_t capacity, ByteBounds<V> bytes,
           MonotonicClock clock = steady_now)
      : clock_(std::move(clock)) {
    build(ttl, capacity, std::move(bytes));
  }
  TtlCache(const TtlCache&) = delete;
  TtlCache& operator=(const TtlCache&) = delete;

  std::optional<V> get(std::string_view key) { return shard(key).get(key); }

  void insert(std::string key, V value) {
    auto& to = shard(key);
    to.insert(std::move(key), std::move(value));
  }

  // The number of live entries (expired ones are removed first).
  std::uint64_t entry_count() {
    const auto now = clock_();
    std::uint64_t count = 0;
    for (auto& one : shards_) count += one->entry_count(now);
    return count;
  }

  // The weight of the live entries; 0 for a cache without byte bounds.
  std::uint64_t stored_bytes() {
    const auto now = clock_();
    std::uint64_t bytes = 0;
    for (auto& one : shards_) bytes += one->stored_bytes(now);
    return bytes;
  }

  // `loader` is a callable returning `awaitable<std::expected<V, E>>`; it is called at most
  // once, and only when no value is stored and no other loader for the key finishes first.
  // Pass a named callable: g++ 12 destroys closures made inside a co_await expression twice.
  template <class Loader>
  boost::asio::awaitable<std::expected<V, E>> get_or_load(std::string key, const Loader& loader) {
    auto& to = shard(key);
    return to.get_or_load(std::move(key), loader);
  }

  std::size_t shard_count() const { return shards_.size(); }

 private:
  using Shard = detail::TtlShard<V, E>;
  // Shards at most, and the least share of the entry bound one keeps.
  static constexpr std::uint64_t kMaxShards = 16;
  static constexpr std::uint64_t kMinShardEntries = 64;
  // The least share of the byte budget one keeps, in largest values.
  static constexpr std::uint64_t kMinShardValues = 16;

  void build(std::chrono::nanoseconds ttl, std::uint64_t capacity,
             std::optional<ByteBounds<V>> bytes) {
    std::uint64_t count = std::min(kMaxShards, capacity / kMinShardEntries);
    if (bytes) {
      const std::uint64_t per_value = std::max<std::uint64_t>(bytes->max_value, 1);
      count = std::min(count, bytes->budget / per_value / kMinShardValues);
    }
    count = std::max<std::uint64_t>(count, 1);
    // Shares that sum to the bounds: the first shards take the remainders.
    auto share = [count](std::uint64_t total, std::uint64_t i) {
      return total / count + (i < total % count ? 1 : 0);
    };
    shards_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::optional<ByteBounds<V>> part = bytes;
      if (part) part->budget = share(bytes->budget, i);
      shards_.push_back(std::make_unique<Shard>(ttl, share(capacity, i), std::move(part), clock_));
    }
  }

  Shard& shard(std::string_view key) {
    if (shards_.size() == 1) return *shards_.front();
    // The high bits: the shard's own map buckets by the low ones.
    const std::size_t hash = std::hash<std::string_view>{}(key);
    return *shards_[(hash >> 32 ^ hash) % shards_.size()];
  }

  const MonotonicClock clock_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace plovrek::cache
