#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plovrek::models::client {

// Models that answered a stream request with a whole completion, and when. An entry holds back
// stream calls to its model for 600 whole seconds; the first stream call after that removes it.
// Shared by all streamed calls of one caller; each operation is atomic on its own.
class NonStreamingMemo {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kHoldTime{600};

  // The monotonic clock unless another is given (tests step a fake one).
  explicit NonStreamingMemo(Clock clock = {});

  // Whether stream calls to `model` are held back; an expired entry is removed.
  bool holds_back(std::string_view model);
  // Notes that `model` answered a stream request with a whole completion just now.
  void remember(std::string_view model);
  bool contains(std::string_view model) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point, Hash, std::equal_to<>>
      entries_;
};

}  // namespace plovrek::models::client
