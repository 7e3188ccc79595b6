/*
 * Reads one YAML node as the type a record field asks for and words the failures. The readers
 * first look through any tag, then decide by node kind and quoting, and integers are parsed again
 * from the scalar's text. A failure passes through located, which joins the key path, the message
 * and the position carried by the source, so callers can hand the text on unchanged.
 */
#include "benchmark/decode/yaml_source.hpp"

#include <limits>

#include "config/decode.hpp"
#include "utils/decode_message.hpp"

namespace plovrek::benchmark::decode {

namespace message = utils::decode_message;
using utils::yaml::YamlValue;

namespace {

constexpr message::Wording kYaml{message::Dialect::Yaml, false};

// Quoting decides: a bare null is absent, while "null" in quotes is ordinary text.
bool is_plain_null(const YamlValue& node) { return node.is_null() && !node.quoted(); }

// Gives nothing for no digits at all, so a bare "0x" is no number, and nothing when the value
// outgrows 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view digits, unsigned base) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Letters are turned into digits for all bases, so this is what refuses "a" in decimal or "8"
    // in octal.
    if (digit >= base) return std::nullopt;
    // Tests before multiplying, since unsigned overflow would wrap silently. In base 10,
    // 1844674407370955161 may still take a final 5, giving the 64-bit maximum, but a 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

}  // namespace

// The sign goes first, so "+0x1F" is 31. Prefixes are tested before the leading-zero rule, so
// "0x010" is 16, and a lone "0" passes because of the size check.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.starts_with("0x")) return parse_digits(text.substr(2), 16);
  if (text.starts_with("0o")) return parse_digits(text.substr(2), 8);
  if (text.starts_with("0b")) return parse_digits(text.substr(2), 2);
  if (text.size() > 1 && text.front() == '0') return std::nullopt;  // 010 is no integer
  return parse_digits(text, 10);
}

std::string YamlSource::located(std::string_view path, std::string_view text,
                                std::optional<error::Location> at) {
  std::string out = path.empty() ? std::string(text) : std::string(path) + ": " + std::string(text);
  if (at && !(at->line == 1 && at->column == 1)) {
    out += " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
  }
  return out;
}

std::unexpected<std::string> YamlSource::fail(std::string_view text) const {
  return std::unexpected(located(path_, text, node_->mark()));
}

// The record decoder calls this on the second occurrence of a key, so the position is that of the
// repeat. for_each_member sets the parent path and the key mark it uses.
std::unexpected<std::string> YamlSource::fail_duplicate(std::string_view text) const {
  return std::unexpected(located(parent_path_, text, key_mark_));
}

std::unexpected<std::string> YamlSource::invalid_type(std::string_view expected) const {
  return fail(message::invalid_type(config::decode::found_of(*node_), expected, kYaml));
}

bool YamlSource::is_empty_value(const YamlValue& node) {
  return is_plain_null(node) && node.text().empty();
}

// Scalars come back as spelled: 5 gives "5", and a plain ~ gives "~" in a required text field.
Decoded<std::string> YamlSource::text() const {
  const YamlValue& node = node_->untagged();
  if (node.is_sequence() || node.is_mapping()) return invalid_type(message::kExpectString);
  return node.text();
}

// The null test must come before text(), which would return the null's spelling as a present
// value.
Decoded<std::optional<std::string>> YamlSource::optional_text() const {
  if (is_plain_null(node_->untagged())) return std::optional<std::string>();
  auto value = text();
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Decoded<std::uint64_t> YamlSource::unsigned_integer(std::uint64_t max,
                                                    std::string_view width) const {
  using message::Found;
  const YamlValue& node = node_->untagged();
  if (node.is_sequence() || node.is_mapping()) return invalid_type(width);
  // Refused before its characters are looked at, so digits held as a string never count as a
  // number.
  if (node.is_string())
    return fail(message::invalid_type(Found::string(node.text()), width, kYaml));
  if (is_plain_null(node)) return fail(message::invalid_type(Found::null(), width, kYaml));
  // Parsed from the text and not taken from the tree, so the accepted spellings are exactly those
  // of parse_plain_unsigned.
  if (auto value = parse_plain_unsigned(node.text())) {
    if (*value > max) {
      return fail(message::invalid_value(Found::unsigned_integer(*value), width, kYaml));
    }
    return *value;
  }
  // "-3" fails the digit parser at its minus sign and lands here, to be reported as a bad value
  // and not a bad type.
  if (node.is_int() && node.is_negative()) {
    return fail(message::invalid_value(Found::signed_integer(node.signed_value()), width, kYaml));
  }
  // Integer forms the tree accepts but this reading does not (a leading zero) are text.
  if (node.is_int()) return fail(message::invalid_type(Found::string(node.text()), width, kYaml));
  return invalid_type(width);
}

Decoded<std::optional<std::uint64_t>> YamlSource::optional_unsigned(std::uint64_t max,
                                                                    std::string_view width) const {
  if (is_plain_null(node_->untagged())) return std::optional<std::uint64_t>();
  auto value = unsigned_integer(max, width);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::uint64_t>(*value);
}

// An empty value passes as a mapping; for_each_member then visits nothing, and the outcome is a
// missing-field error or a record of initial values.
Decoded<RecordShape> YamlSource::record(std::string_view expectation) const {
  const YamlValue& node = node_->untagged();
  if (node.is_mapping() || is_empty_value(node)) return RecordShape::Mapping;
  return invalid_type(expectation);
}

}  // namespace plovrek::benchmark::decode
