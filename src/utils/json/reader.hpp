#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/parse.hpp"

namespace plovrek::utils::json {

// The class of a JSON value as a decoder sees it. Numbers are classified as the value parser does:
// integral literals within u64 are Unsigned, negative ones within i64 Signed, everything else
// Float.
enum class ValueKind { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

struct Number {
  ValueKind kind = ValueKind::Unsigned;  // Unsigned, Signed or Float
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
};

// A streaming pull reader over one JSON text. It yields values in document order, keeps repeated
// keys visible to its caller, counts nesting (at most kMaxDepth levels) and values (at most
// kMaxValues) and knows the line and column where it stopped. Errors are texts without position;
// position_suffix() gives the " at line L column C" that callers append. Never throws.
class Reader {
 public:
  using Status = std::expected<void, std::string>;

  // A leading UTF-8 byte order mark is skipped, as the value parser does.
  explicit Reader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // Kind of the next value, after white space; the value is not consumed. Inline for the
  // kinds its first byte tells: the readers of requests and answers call it for every value.
  std::expected<ValueKind, std::string> peek() {
    skip_whitespace();
    if (!at_end()) {
      switch (current()) {
        case 'n':
          return ValueKind::Null;
        case 't':
        case 'f':
          return ValueKind::Boolean;
        case '"':
          return ValueKind::String;
        case '[':
          return ValueKind::Array;
        case '{':
          return ValueKind::Object;
        default:
          break;
      }
    }
    return peek_number();
  }

  Status read_null();
  std::expected<bool, std::string> read_bool();
  std::expected<Number, std::string> read_number();
  std::expected<std::string, std::string> read_string();

  // Enters an array (consumes "["). Then call next_element() before every element: true when an
  // element follows, false once the closing "]" has been consumed.
  Status begin_array();
  std::expected<bool, std::string> next_element();

  // Enters an object (consumes "{"). Then next_key() yields the key of the next member with its
  // colon consumed, or nothing once the closing "}" has been consumed.
  Status begin_object();
  std::expected<std::optional<std::string>, std::string> next_key();
  // next_key() without decoding the key: its text between the quotes, escapes as written.
  std::expected<std::optional<std::string_view>, std::string> next_key_text();

  // Reads the next value whole into a generic value (of two equal keys the last one stays).
  std::expected<nlohmann::json, std::string> read_value();
  // Reads past the next value without building it; a string is checked, not decoded.
  Status skip_value();
  // Reads past the next string, checked as read_string() checks it, without decoding it.
  Status skip_string();

  // The offset in the text just past what has been read (past white space after peek()).
  std::size_t position() const { return pos_; }

  // Succeeds when only white space is left.
  Status finish();

  // " at line L column C" for the current position (lines from 1).
  std::string position_suffix() const;

 private:
  void skip_whitespace() {
    while (!at_end()) {
      const char c = current();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  // peek() past white space, where the first byte is not one of the inline kinds: a number, the
  // end of the text or a byte no value starts with.
  std::expected<ValueKind, std::string> peek_number();
  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }
  std::expected<Number, std::string> lex_number();
  // Reads the string at the position; decodes it into `out` unless that is null.
  Status lex_string(std::string* out);
  Status expect_literal(std::string_view literal);
  Status open_container();
  // Before a member's key: false once the closing "}" has been consumed.
  std::expected<bool, std::string> enter_member();
  // After a member's key: its colon.
  Status leave_key();
  // Bytes from the position to the closing quote of the string being read.
  std::size_t string_text_length() const;
  // Counts one more element or member; fails past kMaxValues.
  std::expected<bool, std::string> count_value() {
    if (++values_ > kMaxValues) return too_many_values();
    return true;
  }
  std::unexpected<std::string> too_many_values() const;

  std::string_view text_;
  std::size_t pos_ = 0;
  // One entry per open container: whether its first element or member is still to come.
  std::vector<bool> first_;
  // Values met so far, the outermost one included.
  std::size_t values_ = 1;
  // A number lexed by peek(), kept until it is read.
  std::optional<Number> peeked_number_;
  std::size_t peeked_end_ = 0;
};

}  // namespace plovrek::utils::json
