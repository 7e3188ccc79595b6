#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "utils/yaml.hpp"

namespace plovrek::benchmark::decode {

using Status = std::expected<void, std::string>;
template <class T>
using Decoded = std::expected<T, std::string>;

// How a record is written: a mapping (or JSON object), or the JSON positional array.
enum class RecordShape { Mapping, Positional };

// One node of a YAML document as the benchmark files read it. Scalars are typed by their style
// rather than by the tree's core-schema guess: a text field takes any scalar as written, only a
// plain null spelling is absent, and integers are plain decimal, hexadecimal, octal or binary
// digits. Failures are complete messages: the key path, the decoder's text and the line and
// column of the node.
class YamlSource {
 public:
  static constexpr bool kPositional = false;

  YamlSource(const utils::yaml::YamlValue& node, std::string path)
      : node_(&node), path_(std::move(path)), key_mark_(node.mark()) {}

  Decoded<std::string> text() const;
  Decoded<std::optional<std::string>> optional_text() const;
  Decoded<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view width) const;
  Decoded<std::optional<std::uint64_t>> optional_unsigned(std::uint64_t max,
                                                          std::string_view width) const;

  // A list: calls f(YamlSource&) per item; an empty value is the empty list.
  template <class F>
  Status for_each_item(F&& f) const {
    const auto& node = node_->untagged();
    if (is_empty_value(node)) return {};
    if (!node.is_sequence()) return invalid_type(kExpectSequence);
    for (std::size_t i = 0; i < node.items().size(); ++i) {
      YamlSource item(node.items()[i], path_ + "[" + std::to_string(i) + "]");
      if (auto ok = f(item); !ok) return ok;
    }
    return {};
  }

  // A record is a mapping or an empty value (a mapping without keys).
  Decoded<RecordShape> record(std::string_view expectation) const;

  // Calls f(std::string_view key, YamlSource& value) per entry in document order.
  template <class F>
  Status for_each_member(F&& f) const {
    const auto& node = node_->untagged();
    if (!node.is_mapping()) return {};
    for (const auto& entry : node.entries()) {
      const auto& key = entry.key.untagged();
      if (key.is_sequence() || key.is_mapping()) {
        return YamlSource(key, path_).invalid_type(kExpectFieldIdentifier);
      }
      const std::string& name = key.text();
      YamlSource value(entry.value, path_.empty() ? name : path_ + "." + name);
      value.parent_path_ = path_;
      value.key_mark_ = entry.key.mark();
      if (auto ok = f(std::string_view(name), value); !ok) return ok;
    }
    return {};
  }

  // The decoder's text at this node.
  std::unexpected<std::string> fail(std::string_view text) const;
  // The decoder's text at this member's key, under the record's path.
  std::unexpected<std::string> fail_duplicate(std::string_view text) const;

  // "path: text at line L column C"; the path is left off at the top level and the position at
  // the very start of the document.
  static std::string located(std::string_view path, std::string_view text,
                             std::optional<error::Location> at);

 private:
  static constexpr std::string_view kExpectSequence = "a sequence";
  static constexpr std::string_view kExpectFieldIdentifier = "field identifier";

  static bool is_empty_value(const utils::yaml::YamlValue& node);
  std::unexpected<std::string> invalid_type(std::string_view expected) const;

  const utils::yaml::YamlValue* node_;
  std::string path_;
  std::string parent_path_;
  error::Location key_mark_;
};

// Unsigned digits as a plain YAML integer: an optional "+", then decimal digits without a leading
// zero, or digits after "0x", "0o" or "0b". Nothing when the text is not one or exceeds 64 bits.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text);

}  // namespace plovrek::benchmark::decode
