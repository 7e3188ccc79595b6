#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "error/yaml_error.hpp"

namespace plovrek::utils::yaml {

struct YamlEntry;

// One node of a parsed YAML document. Scalars are resolved by the YAML 1.2 core schema;
// mappings keep document order; every node keeps the 1-based line and column where it starts.
class YamlValue {
 public:
  enum class Kind { Null, Bool, Int, Float, String, Seq, Map, Tagged };
  using Sequence = std::vector<YamlValue>;
  using Mapping = std::vector<YamlEntry>;

  // Special members are defined out of line: inline ones would need `YamlEntry` complete here,
  // which clang's eager instantiation of the vector members refuses.
  YamlValue();  // null
  ~YamlValue();
  YamlValue(const YamlValue&);
  YamlValue(YamlValue&&) noexcept;
  YamlValue& operator=(const YamlValue&);
  YamlValue& operator=(YamlValue&&) noexcept;

  static YamlValue null();
  static YamlValue boolean(bool value);
  static YamlValue integer(std::int64_t value);
  static YamlValue unsigned_integer(std::uint64_t value);
  static YamlValue floating(double value);
  static YamlValue string(std::string value);
  // Overloads for the empty collections rather than `= {}` defaults, for the same reason.
  static YamlValue sequence();
  static YamlValue sequence(Sequence items);
  static YamlValue mapping();
  static YamlValue mapping(Mapping entries);
  // An explicit `!name` tag around `value`; `tag` is the tag as written ("!weekly").
  static YamlValue tagged(std::string tag, YamlValue value);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_sequence() const { return kind_ == Kind::Seq; }
  bool is_mapping() const { return kind_ == Kind::Map; }
  bool is_tagged() const { return kind_ == Kind::Tagged; }

  bool bool_value() const { return bool_; }
  // Int: negative values are held as signed, all others as unsigned.
  bool is_negative() const { return kind_ == Kind::Int && negative_; }
  std::int64_t signed_value() const { return signed_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  double float_value() const { return float_; }
  // String: the text. Other scalars: the text as written in the document (empty when built
  // in code).
  const std::string& text() const { return text_; }
  // Whether a scalar was written quoted or as a block (always a string then).
  bool quoted() const { return quoted_; }

  const Sequence& items() const { return items_; }
  Sequence& items() { return items_; }
  const Mapping& entries() const { return entries_; }
  Mapping& entries() { return entries_; }

  // Tagged: the tag as written ("!weekly") and the tag without its "!" ("weekly").
  const std::string& tag() const { return text_; }
  std::string_view tag_name() const;
  const YamlValue& tagged_value() const { return items_.front(); }
  YamlValue& tagged_value() { return items_.front(); }

  // The content under any number of tags.
  const YamlValue& untagged() const;
  YamlValue& untagged();

  // Value of the first entry whose key (looked through tags) is the string `key`; the node
  // itself is looked through too. Null pointer when this is no mapping or the key is absent.
  const YamlValue* find(std::string_view key) const;
  YamlValue* find(std::string_view key);

  // Int or Float (looked through tags) as a double.
  std::optional<double> as_f64() const;

  // Replaces the value of an existing key in place, or appends the entry at the end.
  // Only for mappings.
  void set(std::string_view key, YamlValue value);
  // Removes every entry under `key`; returns the first removed value.
  std::optional<YamlValue> erase(std::string_view key);

  error::Location mark() const { return mark_; }
  void set_mark(error::Location mark) { mark_ = mark; }

  // Plain scalar resolution of the core schema: null, bool, int, float or string.
  static YamlValue resolve_plain(std::string_view text);

 private:
  explicit YamlValue(Kind kind);

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool negative_ = false;
  bool quoted_ = false;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  std::string text_;
  Sequence items_;
  Mapping entries_;
  error::Location mark_{1, 1};
};

struct YamlEntry {
  YamlValue key;
  YamlValue value;
};

// Structural equality that disregards tags at every level (a mapping compares its entries
// in order). Floats compare by value, with not-a-number equal to itself.
bool equal_ignoring_tags(const YamlValue& a, const YamlValue& b);

// The key as a message shows it: a string's text, a scalar as written.
std::string key_text(const YamlValue& key);

enum class DuplicateKeys {
  Refuse,  // configuration files: a key twice in one mapping is a syntax error
  Keep,    // the decoder sees both entries and decides
};

struct ParseOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::Refuse;
};

inline constexpr std::uint64_t kMaxNodes = 1'000'000;
// The message of a second document in the text.
inline constexpr std::string_view kMultipleDocuments =
    "deserializing from YAML containing more than one document is not supported";
inline constexpr std::size_t kMaxDepth = 128;

// Parses one YAML document. An empty text is one null document; a second document, a
// syntax error, an alias to an unknown anchor, more than kMaxNodes nodes after alias
// expansion and nesting deeper than kMaxDepth are located errors.
std::expected<YamlValue, error::YamlError> parse(std::string_view text, ParseOptions options = {});

// The JSON form of a tree: integers stay integers, floats stay floats. A value without a JSON
// form (non-finite float, a mapping key that is not a string, a tagged node) is an error
// naming it.
std::expected<nlohmann::json, std::string> to_json(const YamlValue& value);

}  // namespace plovrek::utils::yaml
