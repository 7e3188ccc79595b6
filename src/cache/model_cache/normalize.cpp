/*
 * Gives YAML values one deterministic text for use in cache keys. normalize_value settles the
 * order of mapping members, and write_canonical prints members in the order it finds them, so two
 * mappings that differ only in order give the same text only if they are normalised first. Both
 * functions recurse, so their stack use grows with the nesting of the document.
 */
#include "cache/model_cache/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "utils/json/write.hpp"
#include "utils/number_format.hpp"

namespace plovrek::cache::model_cache {
namespace {

using utils::yaml::YamlEntry;
using utils::yaml::YamlValue;

std::string canonical_text(const YamlValue& value) {
  std::string text;
  write_canonical(value, text);
  return text;
}

}  // namespace

YamlValue normalize_value(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Map: {
      std::vector<std::pair<std::string, YamlValue>> members;
      members.reserve(value.entries().size());
      for (const auto& entry : value.entries()) {
        std::string key = entry.key.is_string() ? entry.key.text() : canonical_text(entry.key);
        members.emplace_back(std::move(key), normalize_value(entry.value));
      }
      // Turning keys into text can make two of them equal, such as the integer 1 and the text "1".
      // Both members are kept, and the stable sort leaves them in document order, so the result
      // stays deterministic.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      YamlValue::Mapping entries;
      entries.reserve(members.size());
      for (auto& [key, member] : members) {
        entries.push_back(YamlEntry{YamlValue::string(std::move(key)), std::move(member)});
      }
      return YamlValue::mapping(std::move(entries));
    }
    case YamlValue::Kind::Seq: {
      YamlValue::Sequence items;
      items.reserve(value.items().size());
      for (const auto& item : value.items()) items.push_back(normalize_value(item));
      return YamlValue::sequence(std::move(items));
    }
    default:
      // A tagged value is copied whole, so a mapping beneath a tag keeps its own member order.
      return value;
  }
}

std::optional<std::uint32_t> extract_u32(const YamlValue& value, std::string_view name) {
  if (!value.is_mapping()) return std::nullopt;
  const YamlValue* member = value.find(name);
  if (member == nullptr || !member->is_int() || member->is_negative()) return std::nullopt;
  // The cast wraps rather than saturates: 4294967296 gives 0.
  return static_cast<std::uint32_t>(member->unsigned_value());
}

// Appends to `out` without clearing it, which lets the recursive calls build one string. The
// mapping {b: 1, a: [x, true]}, once normalised, is written as {"a":["x",true],"b":1}.
void write_canonical(const YamlValue& value, std::string& out) {
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      out += "null";
      return;
    case YamlValue::Kind::Bool:
      out += value.bool_value() ? "true" : "false";
      return;
    case YamlValue::Kind::Int:
      out += value.is_negative() ? std::to_string(value.signed_value())
                                 : std::to_string(value.unsigned_value());
      return;
    case YamlValue::Kind::Float: {
      const double number = value.float_value();
      // JSON has no notation for these numbers. They are written without quotes, so the float .nan
      // and the text ".nan" stay different.
      if (std::isnan(number)) {
        out += ".nan";
      } else if (std::isinf(number)) {
        out += number > 0 ? ".inf" : "-.inf";
      } else {
        out += utils::number_format::json(number);
      }
      return;
    }
    case YamlValue::Kind::String:
      // The quotes keep a text such as "true" or "1" apart from the boolean or integer that looks
      // the same.
      utils::json::write_string(value.text(), out);
      return;
    case YamlValue::Kind::Seq: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical(item, out);
      }
      out.push_back(']');
      return;
    }
    case YamlValue::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& entry : value.entries()) {
        if (!first) out.push_back(',');
        first = false;
        // In a value that was not normalised, an integer key is written bare, giving {1:2}, where
        // a text key gives {"1":2}.
        if (entry.key.is_string()) {
          utils::json::write_string(entry.key.text(), out);
        } else {
          write_canonical(entry.key, out);
        }
        out.push_back(':');
        write_canonical(entry.value, out);
      }
      out.push_back('}');
      return;
    }
    // The prefix separates a tagged value from the same value without a tag. Quoting the tag keeps
    // a space inside it from reading as the separator.
    case YamlValue::Kind::Tagged:
      out.push_back('!');
      utils::json::write_string(value.tag(), out);
      out.push_back(' ');
      write_canonical(value.tagged_value(), out);
      return;
  }
}

}  // namespace plovrek::cache::model_cache
