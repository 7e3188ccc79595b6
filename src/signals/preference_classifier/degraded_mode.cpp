/*
 * Counts down, without locks, the classifications that leave out a refused request parameter, and
 * reports to a gauge when the mode switches on or off.
 */
#include "signals/preference_classifier/degraded_mode.hpp"

#include "metrics/collectors.hpp"

namespace plovrek::signals::preference_classifier {

bool DegradedMode::take_cooldown() {
  std::uint32_t current = cooldown.load(std::memory_order_relaxed);
  while (current > 0) {
    // A failed exchange reloads `current`, so the loop condition sees 0 if other tasks took the
    // rest, and the count cannot wrap below it.
    if (cooldown.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void DegradedMode::clear() {
  cooldown.store(0, std::memory_order_release);
  // The gauge is written only when the state actually changes.
  if (active.exchange(false, std::memory_order_acq_rel)) {
    metrics::collectors::set_classification_degraded_mode(kind, false);
  }
}

void DegradedMode::engage() {
  cooldown.store(kCooldown, std::memory_order_release);
  if (!active.exchange(true, std::memory_order_acq_rel)) {
    metrics::collectors::set_classification_degraded_mode(kind, true);
  }
}

}  // namespace plovrek::signals::preference_classifier
