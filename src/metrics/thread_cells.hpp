#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

// Per-thread cells of a series. Every thread that updates a series writes a cell of its own, so
// an update is a load and a store on memory no other thread writes: no lock, no shared
// read-modify-write. A read sums, under one process-wide lock, what exited threads left in the
// series and the cells of the live ones.
//
// Memory: a thread's cells sit in blocks of its own (no cache line holds two threads' cells), one
// cell per series the thread updated; a thread that exits folds its cells into their series and
// frees its blocks. So the cells of a series never exceed the threads alive that updated it, each
// cell `words` eight-byte words (one for a counter, the buckets plus two for a histogram), plus an
// entry of the thread's series index (about 64 bytes) per series it looked up.
namespace plovrek::metrics::detail {

// A word of a cell: a count, or a double's bits. Atomic so that a reader may load it while its
// thread stores it; the thread's update is a relaxed load and store of its own word.
using CellWord = std::atomic<std::uint64_t>;

inline void add_count(CellWord& word, std::uint64_t n) noexcept {
  word.store(word.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

inline double load_value(const CellWord& word) noexcept {
  return std::bit_cast<double>(word.load(std::memory_order_relaxed));
}

inline void add_value(CellWord& word, double delta) noexcept {
  word.store(std::bit_cast<std::uint64_t>(load_value(word) + delta), std::memory_order_relaxed);
}

// The lock of every series' cell lists and retired words.
std::mutex& cells_mutex();

class ThreadCells;

// The shared side of one series. A cell has `words` words: counts, then a double value last.
class SeriesCells {
 public:
  explicit SeriesCells(std::size_t words);
  ~SeriesCells();
  SeriesCells(const SeriesCells&) = delete;
  SeriesCells& operator=(const SeriesCells&) = delete;

  // This thread's cell, made on its first update of the series. Null once the thread has folded
  // its cells on its way out: its late updates go through `update_retired`.
  CellWord* local_cell() const;

  // Applies `apply(CellWord* words)` to the words exited threads left, under the lock.
  template <class Apply>
  void update_retired(Apply&& apply) const {
    std::lock_guard lock(cells_mutex());
    std::forward<Apply>(apply)(retired_.get());
  }

  struct Totals {
    std::vector<std::uint64_t> counts;  // words - 1 of them
    double value = 0.0;
  };
  // The sums over the retired words and every live cell, in that order.
  Totals totals() const;

  // Makes the value's total `value`: the retired value takes what the live cells do not hold.
  void set_value(double value) const;

 private:
  friend class ThreadCells;

  Totals totals_locked() const;

  const std::uint64_t id_;
  const std::size_t words_;
  // Guarded by cells_mutex().
  std::unique_ptr<CellWord[]> retired_;
  mutable std::vector<std::pair<ThreadCells*, CellWord*>> live_;
};

// A thread's recent series look-ups by label values, in sets of four ways chosen by map and label
// hash: a hot series is found without the map's shared lock, whose cache line every worker would
// otherwise write. An entry names its map by a number never reused, so an entry of a destroyed map
// is never followed; `cell` is what the map keeps for the thread (its own cell of a series, or a
// shared value). A thread that folds its cells clears its entries.
struct SeriesMemoEntry {
  std::uint64_t map = 0;
  std::size_t hash = 0;
  const void* key = nullptr;
  void* cell = nullptr;
};
inline constexpr std::size_t kSeriesMemoWays = 4;
inline constexpr std::size_t kSeriesMemoSets = 64;
inline thread_local std::array<SeriesMemoEntry, kSeriesMemoWays * kSeriesMemoSets> series_memo{};

// Every series look-up of this thread that found its series, by the slot hash of map and labels:
// what the memo no longer holds is found here, so after a thread's first update of a series no
// look-up of it takes the map's shared lock. Null once the thread folded its cells.
using ThreadSeriesIndex = std::unordered_multimap<std::size_t, SeriesMemoEntry>;
ThreadSeriesIndex* this_thread_series_index();

}  // namespace plovrek::metrics::detail
