#pragma once

#include <string>
#include <utility>

namespace plovrek::models::sse {

// One upstream server-sent event: the joined data lines, or the joined comment lines. Texts are
// the bytes as received.
struct SseEvent {
  enum class Kind { Data, Comment };

  Kind kind = Kind::Data;
  std::string text;

  static SseEvent data(std::string text) { return {Kind::Data, std::move(text)}; }
  static SseEvent comment(std::string text) { return {Kind::Comment, std::move(text)}; }

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

}  // namespace plovrek::models::sse
