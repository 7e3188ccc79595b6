/*
 * Builds a YamlValue tree from YAML text with libyaml and converts such trees to JSON. parse runs
 * a TreeBuilder, which pulls events one at a time: scalars are typed by their text or tag, and
 * collections wait as frames on a stack until their end event. A finished node goes through
 * complete, which records its anchor, to attach, which puts it into its parent or makes it the
 * root. Aliases copy the recorded node, and depth and node limits are checked before the copy.
 * Tags are wrapper nodes, which find, set, erase and as_f64 look through.
 */
#include "utils/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

namespace plovrek::utils::yaml {

using error::Location;
using error::YamlError;

// ---------------------------------------------------------------------------------------
// YamlValue

YamlValue YamlValue::null() { return YamlValue(Kind::Null); }

YamlValue YamlValue::boolean(bool value) {
  YamlValue v(Kind::Bool);
  v.bool_ = value;
  return v;
}

// Non-negative values are stored unsigned and only negative ones signed, so a number has one
// representation. equal_ignoring_tags relies on this when it compares the sign flag first.
YamlValue YamlValue::integer(std::int64_t value) {
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
  YamlValue v(Kind::Int);
  v.negative_ = true;
  v.signed_ = value;
  return v;
}

YamlValue YamlValue::unsigned_integer(std::uint64_t value) {
  YamlValue v(Kind::Int);
  v.unsigned_ = value;
  return v;
}

YamlValue YamlValue::floating(double value) {
  YamlValue v(Kind::Float);
  v.float_ = value;
  return v;
}

YamlValue YamlValue::string(std::string value) {
  YamlValue v(Kind::String);
  v.text_ = std::move(value);
  return v;
}

YamlValue::YamlValue() = default;
YamlValue::YamlValue(Kind kind) : kind_(kind) {}
YamlValue::~YamlValue() = default;
YamlValue::YamlValue(const YamlValue&) = default;
YamlValue::YamlValue(YamlValue&&) noexcept = default;
YamlValue& YamlValue::operator=(const YamlValue&) = default;
YamlValue& YamlValue::operator=(YamlValue&&) noexcept = default;

YamlValue YamlValue::sequence() { return sequence(Sequence{}); }

YamlValue YamlValue::mapping() { return mapping(Mapping{}); }

YamlValue YamlValue::sequence(Sequence items) {
  YamlValue v(Kind::Seq);
  v.items_ = std::move(items);
  return v;
}

YamlValue YamlValue::mapping(Mapping entries) {
  YamlValue v(Kind::Map);
  v.entries_ = std::move(entries);
  return v;
}

// The wrapper keeps the tag in text_ and the value as its single item. The mark must be read
// before the value is moved away.
YamlValue YamlValue::tagged(std::string tag, YamlValue value) {
  YamlValue v(Kind::Tagged);
  v.mark_ = value.mark_;
  v.text_ = std::move(tag);
  v.items_.push_back(std::move(value));
  return v;
}

std::string_view YamlValue::tag_name() const {
  std::string_view tag = text_;
  if (!tag.empty() && tag.front() == '!') tag.remove_prefix(1);
  return tag;
}

// Walks down nested tags to the first node that is not a wrapper, relying on the one item that
// tagged puts into each.
const YamlValue& YamlValue::untagged() const {
  const YamlValue* node = this;
  while (node->kind_ == Kind::Tagged) node = &node->items_.front();
  return *node;
}

YamlValue& YamlValue::untagged() {
  YamlValue* node = this;
  while (node->kind_ == Kind::Tagged) node = &node->items_.front();
  return *node;
}

// Gives the first entry whose key is a string equal to `key`, or null when there is none or the
// node is not a mapping. A key written as a plain 1 is an integer and does not match "1".
const YamlValue* YamlValue::find(std::string_view key) const {
  const YamlValue& self = untagged();
  if (!self.is_mapping()) return nullptr;
  for (const YamlEntry& entry : self.entries_) {
    const YamlValue& k = entry.key.untagged();
    if (k.is_string() && k.text_ == key) return &entry.value;
  }
  return nullptr;
}

YamlValue* YamlValue::find(std::string_view key) {
  // Casting const away is valid because this overload is called on a non-const object that holds
  // the entry.
  return const_cast<YamlValue*>(std::as_const(*this).find(key));
}

std::optional<double> YamlValue::as_f64() const {
  const YamlValue& self = untagged();
  if (self.is_float()) return self.float_;
  if (self.is_int()) {
    // Integers beyond 2^53 may be rounded by this conversion.
    return self.negative_ ? static_cast<double>(self.signed_) : static_cast<double>(self.unsigned_);
  }
  return std::nullopt;
}

// An existing key keeps its place and its key node, and only the value changes; a new key goes to
// the end. The node must be a mapping, possibly under tags, because the kind is neither checked
// nor changed here.
void YamlValue::set(std::string_view key, YamlValue value) {
  if (YamlValue* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  untagged().entries_.push_back(YamlEntry{string(std::string(key)), std::move(value)});
}

// Removes every entry with this string key, since a tree parsed without refusing duplicates can
// hold several. The value returned is that of the first, the one find would have given.
std::optional<YamlValue> YamlValue::erase(std::string_view key) {
  YamlValue& self = untagged();
  std::optional<YamlValue> removed;
  auto& entries = self.entries_;
  for (auto it = entries.begin(); it != entries.end();) {
    const YamlValue& k = it->key.untagged();
    if (k.is_string() && k.text_ == key) {
      if (!removed) removed = std::move(it->value);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

namespace {

// Empty text fails here, unlike with std::all_of alone, so a bare sign is not taken for a number.
bool all_of_chars(std::string_view text, auto predicate) {
  return !text.empty() && std::all_of(text.begin(), text.end(), predicate);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits of `base` as an unsigned value; out of range gives nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits, int base) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars reports success even when it stops early, so the end pointer has to be checked as
  // well.
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A decimal float text (sign allowed); out-of-range magnitudes become inf or zero.
double parse_decimal_float(std::string_view text) {
  bool negative = false;
  // The sign is taken off here because from_chars refuses a plus, and it is applied again at the
  // end.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value as it was when the result is out of range, so one is chosen
    // here: 1e-400 gives 0 and 1e400 gives infinity.
    const size_t e = text.find_first_of("eE");
    const bool underflow = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    value = underflow ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? with a fraction or an exponent.
bool is_core_float(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  bool fraction = false;
  size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    fraction = true;
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  // A digit is needed on at least one side of the point: .5 and 5. pass, a lone point does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  bool exponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
    exponent = true;
  }
  // Digits alone give false here; resolve_plain has offered them to resolve_int before.
  return i == text.size() && (fraction || exponent);
}

// Reads 0x and 0o forms and decimals with an optional sign; nullopt means that the text is no
// integer at all. Leading zeros stay decimal, so 010 is 10. A sign is taken only before decimal
// digits, so -0x10 ends up as a string. Integers that do not fit 64 bits become floats.
std::optional<YamlValue> resolve_int(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    const std::string_view digits = text.substr(2);
    const bool hex = text[1] == 'x';
    if (!all_of_chars(digits, hex ? is_hex : is_octal)) return std::nullopt;
    if (auto value = parse_unsigned(digits, hex ? 16 : 8))
      return YamlValue::unsigned_integer(*value);
    // The digits are valid but exceed 64 bits, so the value is gathered as a double, which keeps
    // only its leading bits.
    double approx = 0;
    for (char c : digits) {
      // Setting bit 0x20 folds upper case into lower case, so F and f both give 15.
      const int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      approx = approx * (hex ? 16 : 8) + d;
    }
    return YamlValue::floating(approx);
  }
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_of_chars(digits, is_digit)) return std::nullopt;
  const auto magnitude = parse_unsigned(digits, 10);
  if (magnitude && !negative) return YamlValue::unsigned_integer(*magnitude);
  // The magnitude of the smallest int64, one more than the largest positive int64.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude && *magnitude <= kMinMagnitude) {
    if (*magnitude == 0) return YamlValue::unsigned_integer(0);
    // The subtraction is done unsigned because negating 2^63 as a signed value would overflow. It
    // wraps to 2^63 again, which converts to the int64 minimum.
    return YamlValue::integer(static_cast<std::int64_t>(0 - *magnitude));
  }
  // Reached by decimals outside both integer ranges, such as 18446744073709551616 or
  // -9223372036854775809.
  return YamlValue::floating(parse_decimal_float(text));
}

std::optional<YamlValue> resolve_special_float(std::string_view text) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::string_view body = text;
  double sign = 1;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    sign = body.front() == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return YamlValue::floating(sign * kInf);
  // The whole text is compared and not the body, so a signed -.nan stays a string while -.inf is a
  // number.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return YamlValue::floating(std::numeric_limits<double>::quiet_NaN());
  }
  return std::nullopt;
}

std::optional<YamlValue> resolve_null(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return YamlValue::null();
  }
  return std::nullopt;
}

std::optional<YamlValue> resolve_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return YamlValue::boolean(true);
  if (text == "false" || text == "False" || text == "FALSE") return YamlValue::boolean(false);
  return std::nullopt;
}

std::optional<YamlValue> resolve_float(std::string_view text) {
  if (auto special = resolve_special_float(text)) return special;
  if (is_core_float(text)) return YamlValue::floating(parse_decimal_float(text));
  return std::nullopt;
}

}  // namespace

// Tries null, bool, integer and float in turn and takes what is left as a string, so this never
// fails. Empty text becomes null.
YamlValue YamlValue::resolve_plain(std::string_view text) {
  std::optional<YamlValue> v = resolve_null(text);
  if (!v) v = resolve_bool(text);
  if (!v) v = resolve_int(text);
  if (!v) v = resolve_float(text);
  if (!v) v = string(std::string(text));
  // The source text is kept for every kind, so that key_text can show a key as it was written,
  // such as 0x10 and not 16.
  v->text_ = std::string(text);
  return std::move(*v);
}

// Compares kinds first, so the integer 1 and the float 1.0 differ, while 0x10 equals 16 because
// the source text of numbers is ignored. Sequences and mappings are compared in order: {a: 1, b:
// 2} is not equal to {b: 2, a: 1}.
bool equal_ignoring_tags(const YamlValue& a_in, const YamlValue& b_in) {
  const YamlValue& a = a_in.untagged();
  const YamlValue& b = b_in.untagged();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case YamlValue::Kind::Null:
      return true;
    case YamlValue::Kind::Bool:
      return a.bool_value() == b.bool_value();
    case YamlValue::Kind::Int:
      return a.is_negative() == b.is_negative() &&
             (a.is_negative() ? a.signed_value() == b.signed_value()
                              : a.unsigned_value() == b.unsigned_value());
    case YamlValue::Kind::Float:
      // NaN counts as equal to NaN here; otherwise a repeated .nan key would not be seen as a
      // duplicate.
      return a.float_value() == b.float_value() ||
             (std::isnan(a.float_value()) && std::isnan(b.float_value()));
    case YamlValue::Kind::String:
      return a.text() == b.text();
    case YamlValue::Kind::Seq:
      return std::equal(
          a.items().begin(), a.items().end(), b.items().begin(), b.items().end(),
          [](const YamlValue& x, const YamlValue& y) { return equal_ignoring_tags(x, y); });
    case YamlValue::Kind::Map:
      return std::equal(a.entries().begin(), a.entries().end(), b.entries().begin(),
                        b.entries().end(), [](const YamlEntry& x, const YamlEntry& y) {
                          return equal_ignoring_tags(x.key, y.key) &&
                                 equal_ignoring_tags(x.value, y.value);
                        });
    case YamlValue::Kind::Tagged:
      return false;  // unreachable: looked through above
  }
  return false;
}

std::string key_text(const YamlValue& key_in) {
  const YamlValue& key = key_in.untagged();
  switch (key.kind()) {
    case YamlValue::Kind::String:
      return key.text();
    case YamlValue::Kind::Seq:
      return "sequence";
    case YamlValue::Kind::Map:
      return "map";
    default:
      break;
  }
  // Scalars resolved from plain text still carry it. The cases below serve values made without
  // source text and the null of an empty scalar.
  if (!key.text().empty()) return key.text();
  switch (key.kind()) {
    case YamlValue::Kind::Null:
      return "null";
    case YamlValue::Kind::Bool:
      return key.bool_value() ? "true" : "false";
    case YamlValue::Kind::Int:
      return key.is_negative() ? std::to_string(key.signed_value())
                               : std::to_string(key.unsigned_value());
    case YamlValue::Kind::Float:
      return std::to_string(key.float_value());
    default:
      return "";
  }
}

// ---------------------------------------------------------------------------------------
// Parsing

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// libyaml counts lines and columns from 0, and messages count from 1.
Location location_of(const yaml_mark_t& mark) {
  return Location{static_cast<std::uint64_t>(mark.line) + 1,
                  static_cast<std::uint64_t>(mark.column) + 1};
}

// Line and column (characters, 1-based) of a byte offset, for reader errors that carry only
// an offset.
Location location_of_offset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  std::uint64_t line = 1;
  std::uint64_t column = 1;
  for (size_t i = 0; i < offset; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes are skipped, so a two-byte character moves the column by one.
      ++column;
    }
  }
  return Location{line, column};
}

// The location depends on the kind of error: a reader error has only a byte offset, an allocation
// failure gets no location, and the others carry a mark. When libyaml names a context, the place
// where it began is added to the message.
YamlError syntax_error(const yaml_parser_t& parser, std::string_view text) {
  YamlError error;
  error.message = parser.problem != nullptr ? parser.problem : "unknown YAML error";
  if (parser.error == YAML_READER_ERROR) {
    error.location = location_of_offset(text, parser.problem_offset);
    return error;
  }
  if (parser.error == YAML_MEMORY_ERROR) {
    error.message = "memory allocation failed while parsing YAML";
    return error;
  }
  if (parser.context != nullptr) {
    const Location context = location_of(parser.context_mark);
    error.message += " " + std::string(parser.context) + " started at line " +
                     std::to_string(context.line) + " column " + std::to_string(context.column);
  }
  error.location = location_of(parser.problem_mark);
  return error;
}

// A finished node with its size and height, so that an alias can be checked against the limits
// before anything is copied. The size includes the nodes that aliases inside it expanded to.
struct Anchor {
  YamlValue value;
  std::uint64_t nodes = 0;
  std::size_t height = 0;
};

// A collection whose children are still arriving.
struct Frame {
  YamlValue node;
  std::string anchor;
  std::string tag;  // empty: no wrapping tag
  Location mark;
  // The node count from before this collection, so the difference at its end covers the collection
  // and all below it.
  std::uint64_t nodes_at_start = 0;
  // Height of the tallest child so far, where a scalar has height 1; it stays 0 for an empty
  // collection.
  std::size_t child_height = 0;
  // A mapping key waiting for its value. While it is empty, the next child is a key.
  std::optional<YamlValue> pending_key;
  // The string keys seen so far, filled only when duplicates are refused.
  std::unordered_map<std::string, size_t> string_keys;
};

// Holds the state of a single parse. An instance serves one run, because run moves the root out
// and the counters are not reset. The text is held as a view and must stay alive until run
// returns.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

  std::expected<YamlValue, YamlError> run() {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) {
      return std::unexpected(YamlError{"failed to initialise the YAML parser", std::nullopt});
    }
    // The guard is set only once initialisation has succeeded, and it then frees the parser on
    // every way out.
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
    while (true) {
      yaml_event_t event;
      if (yaml_parser_parse(&parser, &event) == 0)
        return std::unexpected(syntax_error(parser, text_));
      // Strings in the event live until this guard frees them at the end of the round, so the
      // handlers copy whatever they keep.
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> event_guard(&event, yaml_event_delete);
      if (event.type == YAML_STREAM_END_EVENT) break;
      if (auto failure = handle(event)) return std::unexpected(std::move(*failure));
    }
    // Text without any node, such as an empty one or one with only comments, reads as null.
    if (!root_) return YamlValue::null();
    return std::move(*root_);
  }

 private:
  std::optional<YamlError> handle(const yaml_event_t& event) {
    const Location mark = location_of(event.start_mark);
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        // The second document is refused at its start, before any of its nodes could replace the
        // root.
        if (documents_++ > 0) return YamlError{std::string(kMultipleDocuments), mark};
        return std::nullopt;
      case YAML_SCALAR_EVENT:
        return on_scalar(event, mark);
      case YAML_SEQUENCE_START_EVENT:
        return on_collection_start(YamlValue::sequence(), event.data.sequence_start.anchor,
                                   event.data.sequence_start.tag, "seq", mark);
      case YAML_MAPPING_START_EVENT:
        return on_collection_start(YamlValue::mapping(), event.data.mapping_start.anchor,
                                   event.data.mapping_start.tag, "map", mark);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return on_collection_end();
      case YAML_ALIAS_EVENT:
        return on_alias(reinterpret_cast<const char*>(event.data.alias.anchor), mark);
      default:
        return std::nullopt;
    }
  }

  // Adds the open collections to the height of what comes next: 1 for a scalar or a new
  // collection, the recorded height for an alias. An anchor of height 3 used inside two open
  // collections counts as depth 5. Recursive walks such as to_json depend on this bound.
  std::optional<YamlError> check_depth(std::size_t height, Location mark) const {
    if (stack_.size() + height > kMaxDepth) {
      return YamlError{"YAML nesting exceeds " + std::to_string(kMaxDepth) + " levels", mark};
    }
    return std::nullopt;
  }

  // An alias adds the full size of the node it copies, so the limit applies to the expanded tree
  // and not to the text.
  std::optional<YamlError> count_nodes(std::uint64_t added, Location mark) {
    nodes_ += added;
    if (nodes_ > kMaxNodes) return cap_error(mark);
    return std::nullopt;
  }

  static YamlError cap_error(Location mark) {
    return YamlError{"YAML alias expansion exceeds " + std::to_string(kMaxNodes) + " nodes", mark};
  }

  std::optional<YamlError> on_scalar(const yaml_event_t& event, Location mark) {
    if (auto e = check_depth(1, mark)) return e;
    if (auto e = count_nodes(1, mark)) return e;
    const auto& s = event.data.scalar;
    const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    const std::string tag = s.tag != nullptr ? reinterpret_cast<const char*>(s.tag) : "";
    const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;

    auto resolved = resolve_scalar(value, plain, tag, mark);
    if (!resolved) return std::move(resolved.error());
    YamlValue node = std::move(*resolved);
    node.set_mark(mark);
    // The scalar itself is already counted, so the count before it is one less and complete
    // arrives at a size of 1.
    const std::uint64_t start = nodes_ - 1;
    return complete(std::move(node), reinterpret_cast<const char*>(s.anchor), 1, start, mark);
  }

  // A plain scalar without a tag is typed by its text, and a quoted one or the tag ! gives a
  // string. The core scalar tags force their type or fail when the text does not fit. Any other
  // tag is kept as a wrapper around the value.
  std::expected<YamlValue, YamlError> resolve_scalar(std::string_view value, bool plain,
                                                     const std::string& tag, Location mark) {
    auto quoted_string = [&] { return YamlValue::string(std::string(value)); };
    if (tag.empty() || tag == "!") {
      if (plain && tag.empty()) return YamlValue::resolve_plain(value);
      return quoted_string();
    }
    if (tag.starts_with(kCoreTagPrefix)) {
      const std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
      if (name == "str") return quoted_string();
      if (name == "null" || name == "bool" || name == "int" || name == "float") {
        YamlValue v = YamlValue::resolve_plain(value);
        // An integer tag also accepts the float that decimal digits too large for 64 bits resolve
        // to. A float tag accepts integer text, which is converted below, so that !!float 3 has
        // kind Float.
        const bool ok =
            (name == "null" && v.is_null()) || (name == "bool" && v.is_bool()) ||
            (name == "int" && (v.is_int() || (v.is_float() && is_integer_text(value)))) ||
            (name == "float" && (v.is_float() || v.is_int()));
        if (!ok) {
          return std::unexpected(
              YamlError{"invalid value for tag `!!" + std::string(name) + "`", mark});
        }
        if (name == "float" && v.is_int()) v = YamlValue::floating(*v.as_f64());
        return v;
      }
    }
    YamlValue inner = plain ? YamlValue::resolve_plain(value) : quoted_string();
    inner.set_mark(mark);
    return YamlValue::tagged(tag, std::move(inner));
  }

  static bool is_integer_text(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  // Opens a frame whose children arrive with later events. The collection is counted at once, but
  // its anchor is recorded only at its end, so an alias inside the collection cannot refer to it
  // and no cycle can form.
  std::optional<YamlError> on_collection_start(YamlValue node, yaml_char_t* anchor,
                                               yaml_char_t* tag, std::string_view core_name,
                                               Location mark) {
    if (auto e = check_depth(1, mark)) return e;
    if (auto e = count_nodes(1, mark)) return e;
    Frame frame;
    frame.node = std::move(node);
    frame.node.set_mark(mark);
    frame.mark = mark;
    frame.nodes_at_start = nodes_ - 1;
    if (anchor != nullptr) frame.anchor = reinterpret_cast<const char*>(anchor);
    if (tag != nullptr) {
      std::string t = reinterpret_cast<const char*>(tag);
      // The tag ! and the collection's own core tag add nothing, so they get no wrapper: !!map on
      // a mapping is dropped, while !!seq on a mapping is kept.
      if (t != "!" && t != std::string(kCoreTagPrefix) + std::string(core_name))
        frame.tag = std::move(t);
    }
    stack_.push_back(std::move(frame));
    return std::nullopt;
  }

  // libyaml pairs each end event with a start, so the stack is not empty here. The frame must be
  // popped before complete runs, because attach takes the top of the stack as the parent.
  std::optional<YamlError> on_collection_end() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    YamlValue node = std::move(frame.node);
    if (!frame.tag.empty()) node = YamlValue::tagged(std::move(frame.tag), std::move(node));
    const std::string anchor = std::move(frame.anchor);
    return complete(std::move(node), anchor.empty() ? nullptr : anchor.c_str(),
                    frame.child_height + 1, frame.nodes_at_start, frame.mark);
  }

  // Uses the latest definition of the name before this point. Both limits are checked with the
  // recorded numbers first, since the copy itself is the costly step.
  std::optional<YamlError> on_alias(const char* name, Location mark) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return YamlError{"unknown anchor `" + std::string(name) + "`", mark};
    const Anchor& anchor = it->second;
    if (auto e = check_depth(anchor.height, mark)) return e;
    if (auto e = count_nodes(anchor.nodes, mark)) return e;
    // The copy goes straight to attach because an alias carries no anchor of its own. Its nodes
    // keep the marks of the anchored original; the alias's mark serves only for errors.
    return attach(YamlValue(anchor.value), anchor.height, mark);
  }

  // A node is finished: remember it under its anchor, then hand it to its parent.
  std::optional<YamlError> complete(YamlValue node, const char* anchor_name, std::size_t height,
                                    std::uint64_t nodes_at_start, Location mark) {
    if (anchor_name != nullptr) {
      // Includes the node itself and, for a collection, everything attached to it since its start
      // event.
      const std::uint64_t nodes = nodes_ - nodes_at_start;
      // Anchored copies are bounded like the tree itself, so nested anchors cannot multiply
      // memory either.
      anchored_nodes_ += nodes;
      if (anchored_nodes_ > kMaxNodes) return cap_error(mark);
      // The map needs its own copy because the node is moved into the tree next. A repeated anchor
      // name replaces the earlier node, while aliases already expanded keep their copies.
      anchors_[anchor_name] = Anchor{node, nodes, height};
    }
    return attach(std::move(node), height, mark);
  }

  // With no collection open, the node is the root. Otherwise it becomes the next item of a
  // sequence or, in a mapping, by turns a key and a value.
  std::optional<YamlError> attach(YamlValue node, std::size_t height, Location mark) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return std::nullopt;
    }
    Frame& parent = stack_.back();
    parent.child_height = std::max(parent.child_height, height);
    if (parent.node.is_sequence()) {
      parent.node.items().push_back(std::move(node));
      return std::nullopt;
    }
    if (!parent.pending_key) {
      if (options_.duplicate_keys == DuplicateKeys::Refuse) {
        // The check runs when the key arrives and before its value is read, so the error points at
        // the repeated key.
        if (auto e = check_duplicate(parent, node, mark)) return e;
      }
      parent.pending_key = std::move(node);
      return std::nullopt;
    }
    parent.node.entries().push_back(YamlEntry{std::move(*parent.pending_key), std::move(node)});
    // Moving out of an optional leaves it engaged, so without the reset the next key would be
    // taken for a value.
    parent.pending_key.reset();
    return std::nullopt;
  }

  // String keys are looked up in a hash map and other keys are compared with each earlier entry.
  // The two ways cannot miss a match between them, because a string never equals a node of another
  // kind. Tags are looked through, so !a x and x count as the same key.
  std::optional<YamlError> check_duplicate(Frame& frame, const YamlValue& key, Location mark) {
    const YamlValue& k = key.untagged();
    bool duplicate = false;
    if (k.is_string()) {
      // emplace leaves an existing key alone and returns false in second, which marks the
      // duplicate.
      duplicate = !frame.string_keys.emplace(k.text(), frame.node.entries().size()).second;
    } else {
      for (const YamlEntry& entry : frame.node.entries()) {
        if (equal_ignoring_tags(entry.key, k)) {
          duplicate = true;
          break;
        }
      }
    }
    if (!duplicate) return std::nullopt;
    return YamlError{"duplicate key `" + key_text(k) + "`", mark};
  }

  std::string_view text_;
  ParseOptions options_;
  std::vector<Frame> stack_;
  std::optional<YamlValue> root_;
  std::unordered_map<std::string, Anchor> anchors_;
  // Nodes of the tree so far, with alias copies counted in full.
  std::uint64_t nodes_ = 0;
  // Nodes copied into anchors_, counted apart from the tree because they take memory of their own.
  // Replacing an anchor does not lower this count.
  std::uint64_t anchored_nodes_ = 0;
  int documents_ = 0;
};

}  // namespace

std::expected<YamlValue, YamlError> parse(std::string_view text, ParseOptions options) {
  return TreeBuilder(text, options).run();
}

// ---------------------------------------------------------------------------------------
// JSON form

std::expected<nlohmann::json, std::string> to_json(const YamlValue& value) {
  // Recurses through sequences and mappings. The first node without a JSON form ends the
  // conversion, and its message is passed up unchanged.
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      return nlohmann::json(nullptr);
    case YamlValue::Kind::Bool:
      return nlohmann::json(value.bool_value());
    case YamlValue::Kind::Int:
      // Signed and unsigned values are passed on separately, so the range above the int64 maximum
      // is kept exactly.
      if (value.is_negative()) return nlohmann::json(value.signed_value());
      return nlohmann::json(value.unsigned_value());
    case YamlValue::Kind::Float:
      // The JSON library would write such a number as null, so it is refused instead of being
      // changed without notice.
      if (!std::isfinite(value.float_value())) {
        return std::unexpected(std::string("a non-finite number has no JSON form"));
      }
      return nlohmann::json(value.float_value());
    case YamlValue::Kind::String:
      return nlohmann::json(value.text());
    case YamlValue::Kind::Seq: {
      nlohmann::json array = nlohmann::json::array();
      for (const YamlValue& item : value.items()) {
        auto converted = to_json(item);
        if (!converted) return converted;
        array.push_back(std::move(*converted));
      }
      return array;
    }
    case YamlValue::Kind::Map: {
      nlohmann::json object = nlohmann::json::object();
      for (const YamlEntry& entry : value.entries()) {
        if (!entry.key.is_string()) {
          return std::unexpected(
              std::string("a mapping key that is not a string has no JSON form"));
        }
        auto converted = to_json(entry.value);
        if (!converted) return converted;
        // Assignment lets the last of several equal keys win, whereas find returns the first; this
        // matters only for trees that hold duplicates.
        object[entry.key.text()] = std::move(*converted);
      }
      return object;
    }
    case YamlValue::Kind::Tagged:
      return std::unexpected("a tagged value (" + value.tag() + ") has no JSON form");
  }
  return std::unexpected(std::string("unknown YAML node"));
}

}  // namespace plovrek::utils::yaml
