#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace plovrek::utils::json {

// Appends `value` as compact JSON text: no white space, object members in the value's key order,
// floats in the shortest round-trip form (a non-finite float as null). Invalid UTF-8 inside a
// string is written as U+FFFD. Never throws.
void write(const nlohmann::json& value, std::string& out);

// Convenience form of write().
std::string to_text(const nlohmann::json& value);

// A member written in place of an object's own member of that key, or beside its members; a null
// `value` leaves the key out.
struct MemberOverride {
  std::string_view key;
  const nlohmann::json* value = nullptr;
};

// Appends what write() appends for `value` with the overrides applied to it first, without
// copying it. `overrides` are sorted by key, each key at most once. A value that is not an object
// is written as it is.
void write_with_overrides(const nlohmann::json& value, std::span<const MemberOverride> overrides,
                          std::string& out);

// The text as a written and parsed JSON string holds it: every byte that does not belong to
// well-formed UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Appends `text` as a JSON string literal with the standard escapes.
void write_string(std::string_view text, std::string& out);

// Appends a float in the shortest round-trip form, or null when it is not finite.
void write_float(double value, std::string& out);

}  // namespace plovrek::utils::json
