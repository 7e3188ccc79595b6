/*
 * Decodes one JSON text front to back by moving a single offset, pos_, and stops at the first
 * fault with an error text. A caller peeks at a value's kind and calls the matching read; a
 * container is entered with its begin call and then driven by next_element() or next_key() until
 * that reports the end, with one value read or skipped between calls. first_ holds a flag per open
 * container, so its size is also the nesting depth. read_value() and skip_value() run these same
 * steps recursively, and finish() checks that nothing but white space follows the value.
 */
#include "utils/json/reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "utils/json/parse.hpp"
#include "utils/json/string_runs.hpp"

namespace plovrek::utils::json {
namespace {

// A plain comparison is defined for bytes above 0x7F, which can be negative as char; std::isdigit
// is not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends one code point as one to four bytes: 0xE9 becomes C3 A9, 0x20AC becomes E2 82 AC.
// Nothing is checked here. lex_string() has already refused lone surrogates, and the largest pair
// it can combine gives 0x10FFFF, so the four-byte form is enough.
void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

// Telling integer from float needs the whole literal, so the number is lexed here and kept in
// peeked_number_ for read_number(). pos_ goes back to the first character, on failure too, so
// position() and position_suffix() point at the number's start. A second peek() finds the kept
// number and does not lex again.
std::expected<ValueKind, std::string> Reader::peek_number() {
  if (at_end()) return std::unexpected(std::string("EOF while parsing a value"));
  if (current() == '-' || is_digit(current())) {
    if (!peeked_number_) {
      const std::size_t start = pos_;
      auto number = lex_number();
      peeked_end_ = pos_;
      pos_ = start;
      if (!number) return std::unexpected(number.error());
      peeked_number_ = *number;
    }
    return peeked_number_->kind;
  }
  return std::unexpected(std::string("expected value"));
}

// Checks the JSON grammar by hand first, because from_chars and strtod have their own ideas of a
// number, then converts the checked span. The caller guarantees that the current character is a
// minus or a digit. On success pos_ is just past the literal.
std::expected<Number, std::string> Reader::lex_number() {
  const std::size_t start = pos_;
  bool negative = false;
  bool integral = true;
  if (current() == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end() || !is_digit(current())) return std::unexpected(std::string("invalid number"));
  // A leading zero ends the integer part. For 012 the number is 0 and the position stays at 1,
  // which the next step refuses because it expects a comma, a closing bracket or the end.
  if (current() == '0') {
    ++pos_;
  } else {
    while (!at_end() && is_digit(current())) ++pos_;
  }
  // A fraction or an exponent makes the number a Float even if its value is whole: 1.0 and 1e2 are
  // both Float. Each needs at least one digit, so 1. and 1e+ are refused.
  if (!at_end() && current() == '.') {
    integral = false;
    ++pos_;
    if (at_end() || !is_digit(current())) return std::unexpected(std::string("invalid number"));
    while (!at_end() && is_digit(current())) ++pos_;
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    integral = false;
    ++pos_;
    if (!at_end() && (current() == '+' || current() == '-')) ++pos_;
    if (at_end() || !is_digit(current())) return std::unexpected(std::string("invalid number"));
    while (!at_end() && is_digit(current())) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  Number number;
  // An integer that does not fit falls through to the float conversion instead of failing:
  // 18446744073709551615 is Unsigned, while 18446744073709551616 becomes a Float near 1.8e19. Any
  // literal with a minus is tried as Signed, so -0 is the Signed value 0.
  if (integral) {
    if (negative) {
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(first, last, value);
      if (ec == std::errc() && end == last) {
        number.kind = ValueKind::Signed;
        number.signed_value = value;
        return number;
      }
    } else {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(first, last, value);
      if (ec == std::errc() && end == last) {
        number.kind = ValueKind::Unsigned;
        number.unsigned_value = value;
        return number;
      }
    }
  }
  // strtod rounds correctly and gives 0 on underflow and an infinity on overflow, as the value
  // parser does; an overflow is refused there, so it is refused here too.
  std::string literal(first, last);
  // strtod reads up to a terminating null, which a string_view does not promise, hence the copy.
  // 1e400 gives infinity and is refused.
  const double value = std::strtod(literal.c_str(), nullptr);
  if (!std::isfinite(value)) {
    return std::unexpected(fmt::format("number out of range: {}", literal));
  }
  number.kind = ValueKind::Float;
  number.float_value = value;
  return number;
}

// Consumes the literal only on a full match. What follows it is not looked at: in nullx the null
// is read, and the x is refused by whichever call comes next.
Reader::Status Reader::expect_literal(std::string_view literal) {
  if (text_.substr(pos_, literal.size()) != literal) {
    return std::unexpected(fmt::format("expected `{}`", literal));
  }
  pos_ += literal.size();
  return {};
}

Reader::Status Reader::read_null() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Null) return std::unexpected(std::string("expected null"));
  return expect_literal("null");
}

// peek() decides by the first byte alone, so a word such as txt counts as Boolean there and fails
// only in expect_literal().
std::expected<bool, std::string> Reader::read_bool() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Boolean) return std::unexpected(std::string("expected a boolean"));
  const bool value = current() == 't';
  if (auto ok = expect_literal(value ? "true" : "false"); !ok) return std::unexpected(ok.error());
  return value;
}

// Takes the number that peek() has just lexed, or kept from an earlier call, and jumps to its end.
// The kept number must be cleared here, or the next peek_number() would return it for a different
// number. An empty peeked_number_ means the next value is of another kind.
std::expected<Number, std::string> Reader::read_number() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (!peeked_number_) return std::unexpected(std::string("expected a number"));
  Number number = *peeked_number_;
  peeked_number_.reset();
  pos_ = peeked_end_;
  return number;
}

std::expected<std::string, std::string> Reader::read_string() {
  std::string out;
  if (auto ok = lex_string(&out); !ok) return std::unexpected(ok.error());
  return out;
}

Reader::Status Reader::skip_string() { return lex_string(nullptr); }

// Works through runs of plain text as found by plain_run_end(), handling one escape between runs.
// A null `out` takes the same path with the same checks and only drops the writes, so skipping
// refuses the same strings as reading.
Reader::Status Reader::lex_string(std::string* out) {
  skip_whitespace();
  if (at_end()) return std::unexpected(std::string("EOF while parsing a value"));
  if (current() != '"') return std::unexpected(std::string("expected a string"));
  ++pos_;
  std::size_t run_end = detail::plain_run_end(text_, pos_);
  // Most strings hold no escape: they are their text, taken in one piece.
  if (run_end < text_.size() && text_[run_end] == '"') {
    if (out != nullptr) out->assign(text_.data() + pos_, run_end - pos_);
    pos_ = run_end + 1;
    return {};
  }
  // The decoded string is at most as long as its text: reserving that keeps a long string from
  // taking up to twice its size through repeated growth.
  if (out != nullptr) out->reserve(string_text_length());
  const auto put = [out](char c) {
    if (out != nullptr) out->push_back(c);
  };
  // Reads four hex digits of either case into one 16-bit unit, moving pos_ past them. With fewer
  // than four bytes left it fails without moving.
  const auto hex4 = [this]() -> std::optional<std::uint32_t> {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  };
  // Each turn copies the run, which may be empty, and then looks at the byte that ended it: the
  // closing quote, a raw control character, a byte that breaks UTF-8, or a backslash. Well-formed
  // multi-byte characters are part of the run and are copied unchanged.
  while (true) {
    if (out != nullptr) out->append(text_.data() + pos_, run_end - pos_);
    pos_ = run_end;
    if (at_end()) return std::unexpected(std::string("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(current());
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) {
      return std::unexpected(std::string("control character while parsing a string"));
    }
    if (c >= 0x80) return std::unexpected(std::string("invalid UTF-8 in string"));
    ++pos_;  // the backslash: the run stops only at these
    if (at_end()) return std::unexpected(std::string("EOF while parsing a string"));
    const char escape = current();
    ++pos_;
    switch (escape) {
      case '"':
        put('"');
        break;
      case '\\':
        put('\\');
        break;
      case '/':
        put('/');
        break;
      case 'b':
        put('\b');
        break;
      case 'f':
        put('\f');
        break;
      case 'n':
        put('\n');
        break;
      case 'r':
        put('\r');
        break;
      case 't':
        put('\t');
        break;
      case 'u': {
        auto unit = hex4();
        if (!unit) return std::unexpected(std::string("invalid escape"));
        std::uint32_t code_point = *unit;
        // A low surrogate is valid only as the second half of a pair, and that half is consumed
        // below, so one met here stands alone.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
          return std::unexpected(std::string("lone trailing surrogate in hex escape"));
        }
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          // substr cannot throw here, since hex4() left pos_ within the text; near the end it
          // returns a shorter view, which fails the comparison.
          if (text_.substr(pos_, 2) != "\\u") {
            return std::unexpected(std::string("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto low = hex4();
          if (!low) return std::unexpected(std::string("invalid escape"));
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(std::string("lone leading surrogate in hex escape"));
          }
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out != nullptr) append_utf8(code_point, *out);
        break;
      }
      default:
        return std::unexpected(std::string("invalid escape"));
    }
    run_end = detail::plain_run_end(text_, pos_);
  }
}

// Must be called while pos_ is still at the first byte after the opening quote, because the count
// of backslashes stops there. For the text a\"b" the quote at offset 2 follows one backslash and
// is passed over, and the one at offset 4 gives the length 4. Without a closing quote the rest of
// the text is the bound; lex_string() reports the fault later.
std::size_t Reader::string_text_length() const {
  // The closing quote is the first one after an even number of backslashes; memchr finds the
  // candidates many bytes at a time.
  std::size_t from = pos_;
  while (from < text_.size()) {
    const void* found = std::memchr(text_.data() + from, '"', text_.size() - from);
    if (found == nullptr) break;
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > pos_ && text_[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote - pos_;
    from = quote + 1;
  }
  return text_.size() - pos_;
}

// The caller has peeked, so pos_ is on the opening bracket. With kMaxDepth containers open the
// next one is refused before anything is consumed or pushed. The flag pushed here is popped by
// next_element() or enter_member() at the closing bracket.
Reader::Status Reader::open_container() {
  if (first_.size() >= kMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
  ++pos_;
  first_.push_back(true);
  return {};
}

Reader::Status Reader::begin_array() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Array) return std::unexpected(std::string("expected an array"));
  return open_container();
}

// Needs an open array, since it reads first_.back(). The element is counted before it is read, so
// the limit is met before the caller builds it.
std::expected<bool, std::string> Reader::next_element() {
  skip_whitespace();
  if (at_end()) return std::unexpected(std::string("EOF while parsing a list"));
  if (current() == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  // The first element has no comma before it. In [,1] this still returns true, and the read that
  // follows refuses the comma as no value.
  if (first_.back()) {
    first_.back() = false;
    return count_value();
  }
  if (current() != ',') return std::unexpected(std::string("expected `,` or `]`"));
  ++pos_;
  skip_whitespace();
  // Without this check, [1,] would be refused with the less exact "expected value". A text that
  // ends after the comma is left for the next read to report.
  if (!at_end() && current() == ']') return std::unexpected(std::string("trailing comma"));
  return count_value();
}

Reader::Status Reader::begin_object() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Object) return std::unexpected(std::string("expected an object"));
  return open_container();
}

// Shared by next_key() and next_key_text(). When it returns true, pos_ is exactly on the key's
// opening quote, which next_key_text() relies on to cut out the key.
std::expected<bool, std::string> Reader::enter_member() {
  skip_whitespace();
  if (at_end()) return std::unexpected(std::string("EOF while parsing an object"));
  if (current() == '}') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
  } else {
    if (current() != ',') return std::unexpected(std::string("expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (!at_end() && current() == '}') return std::unexpected(std::string("trailing comma"));
  }
  skip_whitespace();
  if (at_end()) return std::unexpected(std::string("EOF while parsing an object"));
  if (current() != '"') return std::unexpected(std::string("key must be a string"));
  return true;
}

// The member is counted here, once its colon is found, so keys themselves do not count against
// kMaxValues.
Reader::Status Reader::leave_key() {
  skip_whitespace();
  if (at_end()) return std::unexpected(std::string("EOF while parsing an object"));
  if (current() != ':') return std::unexpected(std::string("expected `:`"));
  ++pos_;
  if (auto counted = count_value(); !counted) return std::unexpected(counted.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> Reader::next_key() {
  auto member = enter_member();
  if (!member) return std::unexpected(member.error());
  if (!*member) return std::nullopt;
  auto key = read_string();
  if (!key) return std::unexpected(key.error());
  if (auto ok = leave_key(); !ok) return std::unexpected(ok.error());
  return std::optional<std::string>(std::move(*key));
}

std::expected<std::optional<std::string_view>, std::string> Reader::next_key_text() {
  auto member = enter_member();
  if (!member) return std::unexpected(member.error());
  if (!*member) return std::nullopt;
  const std::size_t start = pos_;
  if (auto ok = skip_string(); !ok) return std::unexpected(ok.error());
  // Leaves out both quotes: for "ab" at offset 0, pos_ ends at 4 and the view is 2 bytes from
  // offset 1.
  const std::string_view key = text_.substr(start + 1, pos_ - start - 2);
  if (auto ok = leave_key(); !ok) return std::unexpected(ok.error());
  return std::optional<std::string_view>(key);
}

// Builds the value from the same calls an outside caller would use, so depth, count and grammar
// are checked in one place. An error at any level drops what was built so far and leaves pos_
// where reading stopped.
std::expected<nlohmann::json, std::string> Reader::read_value() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ValueKind::Null:
      if (auto ok = read_null(); !ok) return std::unexpected(ok.error());
      return nlohmann::json(nullptr);
    case ValueKind::Boolean: {
      auto value = read_bool();
      if (!value) return std::unexpected(value.error());
      return nlohmann::json(*value);
    }
    case ValueKind::Unsigned:
    case ValueKind::Signed:
    case ValueKind::Float: {
      auto number = read_number();
      if (!number) return std::unexpected(number.error());
      if (number->kind == ValueKind::Unsigned) return nlohmann::json(number->unsigned_value);
      if (number->kind == ValueKind::Signed) return nlohmann::json(number->signed_value);
      return nlohmann::json(number->float_value);
    }
    case ValueKind::String: {
      auto text = read_string();
      if (!text) return std::unexpected(text.error());
      return nlohmann::json(std::move(*text));
    }
    case ValueKind::Array: {
      if (auto ok = begin_array(); !ok) return std::unexpected(ok.error());
      nlohmann::json array = nlohmann::json::array();
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return array;
        // Recursion is bounded by kMaxDepth, checked when each container is entered.
        auto element = read_value();
        if (!element) return std::unexpected(element.error());
        array.get_ref<nlohmann::json::array_t&>().push_back(std::move(*element));
      }
    }
    case ValueKind::Object: {
      if (auto ok = begin_object(); !ok) return std::unexpected(ok.error());
      nlohmann::json object = nlohmann::json::object();
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return object;
        auto member = read_value();
        if (!member) return std::unexpected(member.error());
        // operator[] finds the existing member for a repeated key and the assignment replaces it:
        // {"a":1,"a":2} gives a = 2. Both members still count as values.
        object.get_ref<nlohmann::json::object_t&>()[std::move(**key)] = std::move(*member);
      }
    }
  }
  // Every kind returns inside the switch; this line only gives the function a result for a value
  // outside the enum.
  return std::unexpected(std::string("expected value"));
}

// Follows read_value() step by step without building anything, so skipped values are held to the
// same grammar and still count towards the depth and value limits.
Reader::Status Reader::skip_value() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ValueKind::Null:
      return read_null();
    case ValueKind::Boolean:
      if (auto value = read_bool(); !value) return std::unexpected(value.error());
      return {};
    case ValueKind::Unsigned:
    case ValueKind::Signed:
    case ValueKind::Float:
      if (auto number = read_number(); !number) return std::unexpected(number.error());
      return {};
    case ValueKind::String:
      return skip_string();
    case ValueKind::Array: {
      if (auto ok = begin_array(); !ok) return ok;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        // Recursion is bounded by kMaxDepth, checked when each container is entered.
        if (auto ok = skip_value(); !ok) return ok;
      }
    }
    case ValueKind::Object: {
      if (auto ok = begin_object(); !ok) return ok;
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto ok = skip_value(); !ok) return ok;
      }
    }
  }
  return std::unexpected(std::string("expected value"));
}

// values_ starts at 1 for the outermost value and is compared after the increment, so a document
// of exactly kMaxValues values passes. The count is not taken back, so further elements are
// refused too.
std::unexpected<std::string> Reader::too_many_values() const {
  return std::unexpected(fmt::format("the document holds more than {} JSON values", kMaxValues));
}

// The value reads stop right after their value, so without this call the 2 in the text 1 2 would
// go unnoticed.
Reader::Status Reader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(std::string("trailing characters"));
  return {};
}

std::string Reader::position_suffix() const {
  const std::size_t pos = std::min(pos_, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, pos - line_start + 1);
}

}  // namespace plovrek::utils::json
