#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/mock_upstream.hpp"

namespace plovrek::testing {

// One scripted answer of a preference model.
struct PreferenceAnswer {
  std::chrono::milliseconds delay{0};  // before the answer's head
  unsigned status = 200;
  std::string body;

  // A chat completion whose first choice says `content`; usage is left out when absent.
  static PreferenceAnswer content(
      std::string content,
      std::optional<std::pair<std::uint32_t, std::uint32_t>> usage = std::nullopt);
  // A completion with `"choices": []`.
  static PreferenceAnswer empty_choices();
  // An error status with the given JSON body.
  static PreferenceAnswer error(unsigned status, std::string body);

  PreferenceAnswer after(std::chrono::milliseconds wait) &&;
};

// A preference model on one path of a MockUpstream: answers requests from a queue (the last
// answer repeats once the queue runs dry), refuses bodies that carry a given text without using
// up the queue, and logs every request body it received.
class PreferenceUpstream {
 public:
  PreferenceUpstream(MockUpstream& upstream, std::string path);

  void push(PreferenceAnswer answer);
  // Any body containing `needle` gets `answer`; checked before the queue, in the order added.
  void refuse_when(std::string needle, PreferenceAnswer answer);

  std::vector<std::string> bodies() const;
  std::string url() const { return url_; }

 private:
  struct State {
    mutable std::mutex mutex;
    std::deque<PreferenceAnswer> queue;
    std::optional<PreferenceAnswer> last;
    std::vector<std::pair<std::string, PreferenceAnswer>> refusals;
    std::vector<std::string> bodies;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::string url_;
};

}  // namespace plovrek::testing
