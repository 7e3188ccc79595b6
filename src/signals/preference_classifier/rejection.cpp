/*
 * Decides from the text of a failed model call whether the same call is worth repeating without
 * temperature or without a response format. The temperature check is a plain search for words,
 * while the response format check first tries to cut a JSON body out of the text. With a body, its
 * message-like strings are walked recursively and the whole text is then searched for a keyword
 * close to a refusal; without one, the text is judged as prose. Matching runs on lower-cased
 * copies, so the keyword and phrase tables have to stay lower case.
 */
#include "signals/preference_classifier/rejection.hpp"

#include <array>
#include <string>

#include "utils/json/parse.hpp"
#include "utils/lowercase.hpp"

namespace plovrek::signals::preference_classifier {
namespace {

constexpr std::array<std::string_view, 6> kKeywords{"response_format",   "response format",
                                                    "json_schema",       "json schema",
                                                    "structured output", "structured_output"};

constexpr std::array<std::string_view, 10> kRejectionPhrases{
    "not supported",     "unsupported",   "unrecognized",   "unknown parameter", "does not support",
    "invalid parameter", "invalid value", "invalid schema", "not permitted",     "not allowed"};

// Compared with the key exactly as the provider wrote it, case included.
constexpr std::array<std::string_view, 8> kMessageKeys{"msg",    "raw",    "error",   "param",
                                                       "detail", "reason", "message", "parameter"};

// Bytes, not characters, counted from each end of the keyword: an 11-byte keyword at offset 100 of
// a long text gives the window from 40 to 171.
constexpr std::size_t kWindow = 60;
// The outermost value has depth 0, so eight levels are inspected; JSON unpacked from a string
// counts as one level deeper.
constexpr std::size_t kMaxDepth = 7;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The keyword at `pos` stands as a JSON string of its own: quoted on both sides, the opening
// quote preceded (past blanks) by a structural character.
bool is_quoted_json_token(std::string_view text, std::size_t pos, std::size_t length) {
  if (pos < 2 || text[pos - 1] != '"') return false;  // the quote must not be the first byte
  const std::size_t end = pos + length;
  if (end >= text.size() || text[end] != '"') return false;
  std::size_t i = pos - 1;
  while (i > 0) {
    const char c = text[--i];
    if (is_blank(c)) continue;
    return c == ',' || c == ':' || c == '[' || c == '{';
  }
  // Only blanks, or nothing, came before the opening quote, so the word is a quoted word in prose
  // rather than part of a JSON structure.
  return false;
}

bool is_message_key(std::string_view key) {
  for (auto k : kMessageKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

bool should_retry_without_temperature(std::string_view message) {
  const std::string lower = utils::to_lower_full(message);
  return contains(lower, "temperature") &&
         (contains(lower, "unsupported value") || contains(lower, "unsupported_value"));
}

std::optional<nlohmann::json> parse_json_body(std::string_view text) {
  const std::size_t first = text.find_first_of("[{");
  const std::size_t last = text.find_last_of("]}");
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) {
    return std::nullopt;
  }
  // In `400: {"a":1} end` the slice runs from offset 5 to 11, which leaves out the words around
  // the object.
  auto parsed = utils::json::parse(text.substr(first, last - first + 1));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool rejection_near(std::string_view text, std::string_view keyword) {
  std::size_t from = 0;
  while (true) {
    const std::size_t pos = text.find(keyword, from);
    if (pos == std::string_view::npos) return false;
    std::size_t start = pos > kWindow ? pos - kWindow : 0;
    std::size_t end = std::min(text.size(), pos + keyword.size() + kWindow);
    while (start > 0 && is_continuation(text[start])) --start;
    while (end < text.size() && is_continuation(text[end])) ++end;
    const std::string_view window = text.substr(start, end - start);
    for (auto phrase : kRejectionPhrases) {
      if (contains(window, phrase)) return true;
    }
    // Resuming behind the keyword is what moves the loop on, so `keyword` must not be empty.
    from = pos + keyword.size();
  }
}

bool text_rejects_structured_output(std::string_view lower) {
  for (auto keyword : kKeywords) {
    for (std::size_t pos = lower.find(keyword); pos != std::string_view::npos;
         pos = lower.find(keyword, pos + keyword.size())) {
      // A token such as `"type":"json_schema"` may merely echo the request, so it does not count
      // by itself; a bare mention in prose does.
      if (!is_quoted_json_token(lower, pos, keyword.size())) return true;
    }
    // Catches the quoted tokens passed over above when a refusal stands close by.
    if (rejection_near(lower, keyword)) return true;
  }
  return false;
}

bool json_rejects_structured_output(const nlohmann::json& value, std::size_t depth) {
  if (depth > kMaxDepth) return false;
  if (value.is_object()) {
    // The value's object keeps its members in ascending key order.
    for (const auto& [key, member] : value.items()) {
      if (is_message_key(key) && member.is_string()) {
        const auto& text = member.get_ref<const std::string&>();
        // A message may itself hold a provider's JSON answer as text, so that is unpacked first;
        // if it shows no refusal, the string is still judged as prose below.
        if (auto inner = parse_json_body(text);
            inner && json_rejects_structured_output(*inner, depth + 1)) {
          return true;
        }
        if (text_rejects_structured_output(utils::to_lower_full(text))) return true;
        continue;
      }
      // A string under any other key ends here as false, since only objects and arrays are
      // descended into.
      if (json_rejects_structured_output(member, depth + 1)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (json_rejects_structured_output(element, depth + 1)) return true;
    }
  }
  return false;
}

bool should_retry_without_response_format(std::string_view message) {
  const std::string lower = utils::to_lower_full(message);
  const auto body = parse_json_body(message);
  if (!body) return text_rejects_structured_output(lower);
  if (json_rejects_structured_output(*body, 0)) return true;
  // Finds a refusal split over members the walk ignores, as in
  // `{"code":"unsupported","type":"json_schema"}`. A mention without a refusal phrase nearby is
  // not enough here.
  for (auto keyword : kKeywords) {
    if (rejection_near(lower, keyword)) return true;
  }
  return false;
}

}  // namespace plovrek::signals::preference_classifier
