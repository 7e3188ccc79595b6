#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace plovrek::utils::json {

// Appends `value` as compact JSON text: no white space, object members in the value's key order,
// floats in the shortest round-trip form (a non-finite float as null). Invalid UTF-8 inside a
// string is written as U+FFFD. Never throws.
void write(const nlohmann::json& value, std::string& out);

// Convenience form of write().
std::string to_text(const nlohmann::json& value);

// Appends `text` as a JSON string literal with the standard escapes.
void write_string(std::string_view text, std::string& out);

// Appends a float in the shortest round-trip form, or null when it is not finite.
void write_float(double value, std::string& out);

}  // namespace plovrek::utils::json
