/*
 * Keeps one time stamp per model under a mutex, written by `remember` and tested by `holds_back`,
 * which also drops it once too old.
 */
#include "models/client/non_streaming_memo.hpp"

#include <utility>

namespace plovrek::models::client {

NonStreamingMemo::NonStreamingMemo(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool NonStreamingMemo::holds_back(std::string_view model) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto entry = entries_.find(model);
  if (entry == entries_.end()) return false;
  // The age is cut to whole seconds: 599.9 s counts as 599 and still holds, 600 s does not.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - entry->second) < kHoldTime) {
    return true;
  }
  entries_.erase(entry);
  return false;
}

void NonStreamingMemo::remember(std::string_view model) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(model), now);
}

bool NonStreamingMemo::contains(std::string_view model) const {
  std::lock_guard lock(mutex_);
  // An expired entry still counts until `holds_back` removes it.
  return entries_.find(model) != entries_.end();
}

}  // namespace plovrek::models::client
