#pragma once

// The message forms of every record decoder: the YAML configuration decoders and the JSON
// decoders of the wire types build their texts here. Nothing in this header knows a parser's
// node type; a decoder describes what it found as a `Found` and picks its `Dialect`.
//
// Header-only: the JSON reader here, the configuration and the wire types all build their
// messages from it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/number_format.hpp"

namespace plovrek::utils::decode_message {

// The two wordings differ only in how null and floats are shown:
// YAML null reads "unit value" and floats "10.0"; JSON null reads "null" and floats "1e16".
enum class Dialect { Yaml, Json };

// What a decoder found where it expected something else.
class Found {
 public:
  enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Sequence, Map };

  static Found null() { return Found(Kind::Null); }
  static Found boolean(bool value) {
    Found f(Kind::Bool);
    f.bool_ = value;
    return f;
  }
  static Found signed_integer(std::int64_t value) {
    Found f(Kind::Signed);
    f.signed_ = value;
    return f;
  }
  static Found unsigned_integer(std::uint64_t value) {
    Found f(Kind::Unsigned);
    f.unsigned_ = value;
    return f;
  }
  static Found floating(double value) {
    Found f(Kind::Float);
    f.float_ = value;
    return f;
  }
  static Found string(std::string_view value) {
    Found f(Kind::String);
    f.text_ = value;
    return f;
  }
  static Found sequence() { return Found(Kind::Sequence); }
  static Found map() { return Found(Kind::Map); }

  Kind kind() const { return kind_; }
  bool bool_value() const { return bool_; }
  std::int64_t signed_value() const { return signed_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  double float_value() const { return float_; }
  const std::string& text() const { return text_; }

 private:
  explicit Found(Kind kind) : kind_(kind) {}
  Kind kind_;
  bool bool_ = false;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  std::string text_;
};

// How a found value is worded. `redact` is set at secret positions: a scalar's content is
// then never shown ("string", "integer", "floating point", "boolean").
struct Wording {
  Dialect dialect = Dialect::Yaml;
  bool redact = false;
};

// A string as a quoted literal with the usual escapes ("a\"b", "line\n"); control characters
// as \u{1b}.
inline std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

inline std::string describe(const Found& found, Wording wording = {}) {
  const bool redact = wording.redact;
  switch (found.kind()) {
    case Found::Kind::Null:
      return wording.dialect == Dialect::Json ? "null" : "unit value";
    case Found::Kind::Bool:
      if (redact) return "boolean";
      return std::string("boolean `") + (found.bool_value() ? "true" : "false") + "`";
    case Found::Kind::Signed:
      if (redact) return "integer";
      return "integer `" + std::to_string(found.signed_value()) + "`";
    case Found::Kind::Unsigned:
      if (redact) return "integer";
      return "integer `" + std::to_string(found.unsigned_value()) + "`";
    case Found::Kind::Float:
      if (redact) return "floating point";
      return "floating point `" +
             (wording.dialect == Dialect::Json
                  ? utils::number_format::json(found.float_value())
                  : utils::number_format::with_decimal_point(found.float_value())) +
             "`";
    case Found::Kind::String:
      if (redact) return "string";
      return "string " + debug_quoted(found.text());
    case Found::Kind::Sequence:
      return "sequence";
    case Found::Kind::Map:
      return "map";
  }
  return "unit value";
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
inline std::string one_of(std::span<const std::string_view> names) {
  // (Appended piece by piece: g++ 12 warns falsely about `"`" + std::string(...)`.)
  auto tick = [](std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '`';
    out += name;
    out += '`';
    return out;
  };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

inline std::string invalid_type(const Found& found, std::string_view expected,
                                Wording wording = {}) {
  return "invalid type: " + describe(found, wording) + ", expected " + std::string(expected);
}

inline std::string invalid_value(const Found& found, std::string_view expected,
                                 Wording wording = {}) {
  return "invalid value: " + describe(found, wording) + ", expected " + std::string(expected);
}

inline std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

inline std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

inline std::string duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

inline std::string unknown_field(std::string_view field,
                                 std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown field `" + std::string(field) + "`, there are no fields";
  return "unknown field `" + std::string(field) + "`, expected " + one_of(expected);
}

inline std::string unknown_variant(std::string_view variant,
                                   std::span<const std::string_view> expected) {
  if (expected.empty())
    return "unknown variant `" + std::string(variant) + "`, there are no variants";
  return "unknown variant `" + std::string(variant) + "`, expected " + one_of(expected);
}

// Expectation texts shared by several decoders.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectFieldIdentifier = "field identifier";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectUsize = "usize";
inline constexpr std::string_view kExpectF32 = "f32";
inline constexpr std::string_view kExpectF64 = "f64";

inline std::string expect_struct(std::string_view record) {
  return "struct " + std::string(record);
}

}  // namespace plovrek::utils::decode_message
