/*
 * Parses an event's text as JSON on first use and answers both JSON queries from that one cached
 * result.
 */
#include "models/sse/event.hpp"

#include <algorithm>

#include "utils/json/parse.hpp"

namespace plovrek::models::sse {

const SseEvent::Parsed& SseEvent::parsed() const {
  if (!parsed_) {
    auto parsed = std::make_shared<Parsed>();
    if (kind == Kind::Data) {
      if (auto value = utils::json::parse_document(text, &parsed->repeated_keys)) {
        parsed->value = std::move(*value);
      } else {
        // A failed parse may already have recorded keys; clearing them makes
        // repeats_top_level_key() answer false for text that is not JSON.
        parsed->repeated_keys.clear();
      }
    }
    // Cached even for comments and failed parses, so neither is tried again.
    parsed_ = std::move(parsed);
  }
  return *parsed_;
}

const nlohmann::json* SseEvent::json() const {
  const Parsed& data = parsed();
  return data.value ? &*data.value : nullptr;
}

bool SseEvent::repeats_top_level_key(std::string_view key) const {
  const auto& repeated = parsed().repeated_keys;
  return std::find(repeated.begin(), repeated.end(), key) != repeated.end();
}

}  // namespace plovrek::models::sse
