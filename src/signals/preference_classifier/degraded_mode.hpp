#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace plovrek::signals::preference_classifier {

// A request parameter the provider refused, left out of the next classifications of the whole
// process. Shared by concurrent classifications; every field is changed atomically.
struct DegradedMode {
  // Classifications that leave the parameter out after a success that needed to drop it.
  static constexpr std::uint32_t kCooldown = 256;

  explicit DegradedMode(std::string_view kind) : kind(kind) {}

  // Takes one classification off a running cooldown (never below 0). True when the parameter is
  // to be left out of this classification.
  bool take_cooldown();
  // A success that still carried the parameter: back to inactive.
  void clear();
  // A success that needed to drop the parameter: leave it out of the next kCooldown
  // classifications.
  void engage();

  const std::string_view kind;  // label of the degraded-mode gauge
  std::atomic<std::uint32_t> cooldown{0};
  std::atomic<bool> active{false};
};

}  // namespace plovrek::signals::preference_classifier
