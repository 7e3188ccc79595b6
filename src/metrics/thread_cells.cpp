#include "metrics/thread_cells.hpp"

#include <algorithm>
#include <cassert>
#include <unordered_map>

namespace plovrek::metrics::detail {

namespace {

// Series numbers start at 1, so a zeroed slot of a thread's recent cells matches none.
std::atomic<std::uint64_t> next_series_id{1};

// A block of a thread's cells: a whole number of cache lines, so no line holds two threads' cells.
inline constexpr std::size_t kBlockWords = 512;
struct alignas(64) CellBlock {
  std::array<CellWord, kBlockWords> words{};
};

}  // namespace

// The cells of one thread: made on its first update of a labelled or cell-backed series, folded
// into their series when the thread exits.
class ThreadCells {
 public:
  ThreadCells() = default;
  ThreadCells(const ThreadCells&) = delete;
  ThreadCells& operator=(const ThreadCells&) = delete;

  CellWord* cell_of(const SeriesCells& series) {
    auto& recent = recent_[series.id_ % kRecent];
    if (recent.first == series.id_) return recent.second;
    auto [it, inserted] = by_series_.try_emplace(series.id_, nullptr);
    if (inserted) {
      it->second = allocate(series.words_);
      std::lock_guard lock(cells_mutex());
      series.live_.emplace_back(this, it->second);
      owned_.push_back(&series);
    }
    recent = {series.id_, it->second};
    return it->second;
  }

  ThreadSeriesIndex& series_index() { return series_index_; }

  // A series that goes away drops this thread's cell from the fold; the lock is held.
  void forget(const SeriesCells& series) { std::erase(owned_, &series); }

  // Adds every cell into its series and leaves the series; the blocks go with this object.
  ~ThreadCells() {
    std::lock_guard lock(cells_mutex());
    for (const SeriesCells* series : owned_) {
      CellWord* cell = by_series_.at(series->id_);
      CellWord* retired = series->retired_.get();
      const std::size_t last = series->words_ - 1;
      for (std::size_t i = 0; i < last; ++i) {
        add_count(retired[i], cell[i].load(std::memory_order_relaxed));
      }
      add_value(retired[last], load_value(cell[last]));
      std::erase(series->live_, std::pair<ThreadCells*, CellWord*>(this, cell));
    }
  }

 private:
  static constexpr std::size_t kRecent = 64;

  CellWord* allocate(std::size_t words) {
    if (words > kBlockWords) {
      const std::size_t blocks = (words + kBlockWords - 1) / kBlockWords;
      large_.push_back(std::make_unique<CellBlock[]>(blocks));
      return large_.back()[0].words.data();
    }
    if (blocks_.empty() || used_ + words > kBlockWords) {
      blocks_.push_back(std::make_unique<CellBlock>());
      used_ = 0;
    }
    CellWord* cell = blocks_.back()->words.data() + used_;
    used_ += words;
    return cell;
  }

  // By series number, which is never reused: an entry of a destroyed series is never looked up.
  std::array<std::pair<std::uint64_t, CellWord*>, kRecent> recent_{};
  std::unordered_map<std::uint64_t, CellWord*> by_series_;
  ThreadSeriesIndex series_index_;
  std::vector<std::unique_ptr<CellBlock>> blocks_;
  std::vector<std::unique_ptr<CellBlock[]>> large_;
  std::size_t used_ = 0;
  // Guarded by cells_mutex(): the series whose live lists hold a cell of this thread.
  std::vector<const SeriesCells*> owned_;
};

namespace {

// This thread's cells; null before its first update and once they were folded.
thread_local ThreadCells* t_cells = nullptr;
thread_local bool t_cells_folded = false;

// Destroyed when the thread exits, after which the thread's updates go to the retired words.
struct ThreadCellsOwner {
  ~ThreadCellsOwner() {
    delete t_cells;
    t_cells = nullptr;
    t_cells_folded = true;
    series_memo.fill({});
  }
};

ThreadCells* this_thread_cells() {
  if (t_cells != nullptr || t_cells_folded) return t_cells;
  static thread_local ThreadCellsOwner owner;
  t_cells = new ThreadCells();
  return t_cells;
}

}  // namespace

ThreadSeriesIndex* this_thread_series_index() {
  ThreadCells* cells = this_thread_cells();
  return cells == nullptr ? nullptr : &cells->series_index();
}

std::mutex& cells_mutex() {
  // Never destroyed: threads may update metrics after static destruction began.
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

SeriesCells::SeriesCells(std::size_t words)
    : id_(next_series_id.fetch_add(1, std::memory_order_relaxed)),
      words_(words),
      retired_(std::make_unique<CellWord[]>(words)) {
  assert(words > 0);
}

SeriesCells::~SeriesCells() {
  std::lock_guard lock(cells_mutex());
  for (const auto& [thread, cell] : live_) thread->forget(*this);
}

CellWord* SeriesCells::local_cell() const {
  ThreadCells* cells = this_thread_cells();
  return cells == nullptr ? nullptr : cells->cell_of(*this);
}

SeriesCells::Totals SeriesCells::totals_locked() const {
  const std::size_t last = words_ - 1;
  Totals totals;
  totals.counts.resize(last);
  auto add = [&](const CellWord* words) {
    for (std::size_t i = 0; i < last; ++i) {
      totals.counts[i] += words[i].load(std::memory_order_relaxed);
    }
    totals.value += load_value(words[last]);
  };
  add(retired_.get());
  for (const auto& [thread, cell] : live_) add(cell);
  return totals;
}

SeriesCells::Totals SeriesCells::totals() const {
  std::lock_guard lock(cells_mutex());
  return totals_locked();
}

void SeriesCells::set_value(double value) const {
  std::lock_guard lock(cells_mutex());
  const std::size_t last = words_ - 1;
  double live = 0.0;
  for (const auto& [thread, cell] : live_) live += load_value(cell[last]);
  retired_[last].store(std::bit_cast<std::uint64_t>(value - live), std::memory_order_relaxed);
}

}  // namespace plovrek::metrics::detail
