#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovrek::models::sse {

// One upstream server-sent event: the joined data lines, or the joined comment lines. Texts are
// the bytes as received. A data event is parsed as JSON at most once, on first use, and every
// reader shares that parse; `text` must not change after it. One task reads an event at a time.
struct SseEvent {
  enum class Kind { Data, Comment };

  Kind kind = Kind::Data;
  std::string text;

  SseEvent() = default;
  SseEvent(Kind event_kind, std::string event_text)
      : kind(event_kind), text(std::move(event_text)) {}

  static SseEvent data(std::string text) { return {Kind::Data, std::move(text)}; }
  static SseEvent comment(std::string text) { return {Kind::Comment, std::move(text)}; }

  // The data parsed as one JSON document; null for a comment or data that is not JSON.
  const nlohmann::json* json() const;
  // Whether json() has run already, so that reading the value costs nothing more.
  bool is_parsed() const { return parsed_ != nullptr; }
  // Whether the outermost object of the data gives `key` more than once (its value then holds
  // the last one).
  bool repeats_top_level_key(std::string_view key) const;

  friend bool operator==(const SseEvent& a, const SseEvent& b) {
    return a.kind == b.kind && a.text == b.text;
  }

 private:
  struct Parsed {
    std::optional<nlohmann::json> value;
    std::vector<std::string> repeated_keys;
  };
  const Parsed& parsed() const;

  // Shared by copies of the event, which hold the same text.
  mutable std::shared_ptr<const Parsed> parsed_;
};

}  // namespace plovrek::models::sse
