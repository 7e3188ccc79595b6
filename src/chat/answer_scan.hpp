#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/reader.hpp"

namespace plovrek::chat {

// Where one value lies in an answer's text: its bytes are [begin, end).
struct ValueSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  utils::json::ValueKind kind = utils::json::ValueKind::Null;

  bool is(utils::json::ValueKind k) const { return kind == k; }
};

// The counts of an answer's `usage` object; a count is there when it is written as a
// non-negative integer within 64 bits.
struct UsageScan {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  bool has_total_tokens = false;
  std::optional<std::uint64_t> cached_prompt_tokens;      // prompt_tokens_details.cached_tokens
  std::optional<std::uint64_t> cached_completion_tokens;  // completion_tokens_details.cached_tokens
  std::size_t close = 0;                                  // offset of the object's closing brace
  std::size_t members_end = 0;                            // just past its last member's value
  bool empty = true;                                      // the object has no member
};

// What the answer's text would be taken as, by the rules of the answer text the road estimates
// completion tokens from: the first choice's message content or text, else the answer's own
// `content`, else the whole answer written compactly (which needs the parsed value).
struct ContentSize {
  enum class Kind { Chars, None, WholeAnswer };
  Kind kind = Kind::None;
  std::size_t chars = 0;  // bytes of the decoded text, for Chars
};

// What the chat road reads of an upstream answer, found in one pass over its text without building
// a value: the root object's members that plovrek reads or sets, with their places in the text so
// that the answer can be passed on as its own bytes with plovrek's members spliced in.
struct AnswerScan {
  std::size_t open = 0;         // offset of the root object's opening brace
  std::size_t close = 0;        // offset of its closing brace
  std::size_t members_end = 0;  // just past its last member's value
  bool empty = true;            // the root object has no member

  std::optional<ValueSpan> created;
  std::optional<ValueSpan> id;
  std::optional<ValueSpan> model;
  std::optional<ValueSpan> object;
  std::optional<ValueSpan> usage;
  std::optional<ValueSpan> choices;
  std::optional<ValueSpan> error;
  std::optional<ValueSpan> provider;
  std::optional<ValueSpan> content;  // the root's own `content`

  UsageScan usage_counts;  // when `usage` is an object

  std::size_t choice_count = 0;  // elements of `choices` when it is an array
  bool first_choice_is_object = false;
  bool first_message_is_object = false;
  std::optional<ValueSpan> message_content;  // choices[0].message.content
  std::optional<ValueSpan> choice_text;      // choices[0].text

  // `choices` is an array with at least one element.
  bool is_completion() const {
    return choices && choices->is(utils::json::ValueKind::Array) && choice_count > 0;
  }
  // A non-null `error` and no non-empty `choices` array: a failure under a success status.
  bool is_error_answer() const {
    return error && !error->is(utils::json::ValueKind::Null) && !is_completion();
  }

  ContentSize content_size(std::string_view text) const;
};

// Scans an upstream answer. Gives nothing when the text is not one JSON object that the value
// parser takes as it is: not JSON, not an object, an object anywhere with a repeated key (the
// parsed value keeps only the last), a key written with an escape, or an object of many members;
// also for texts over the size
// up to which the value parser uses the module's own reader. Whatever it refuses is left to the
// value parser, so a refusal changes nothing but the cost.
std::optional<AnswerScan> scan_answer(std::string_view text);

// The string at `span` decoded; the span must be a string that scan_answer() found.
std::string decoded_string(std::string_view text, const ValueSpan& span);

}  // namespace plovrek::chat
