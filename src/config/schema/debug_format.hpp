/*
 * Builds dump text by appending: the record builder frames the fields, and the free functions
 * render the values that callers pass to it as ready strings.
 */
#pragma once

// Helpers for the diagnostic dumps of configuration records:
// `Name { field: value, other: Some("text") }`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/decode_message.hpp"

namespace plovrek::config::schema {

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : text_(name) {}
  DebugStruct& field(std::string_view name, std::string_view value) {
    // The first field opens the brace and later ones add a comma: a=1 and b=2 under the name X
    // give `X { a: 1, b: 2 }`.
    text_ += first_ ? " { " : ", ";
    first_ = false;
    text_ += name;
    text_ += ": ";
    text_ += value;
    return *this;
  }
  // Closes the brace only if a field opened one, so a record without fields stays a bare name. The
  // text is moved out, so the builder is spent after this call.
  std::string finish() {
    text_ += first_ ? "" : " }";
    return std::move(text_);
  }

 private:
  std::string text_;
  bool first_ = true;
};

inline std::string debug_text(std::string_view text) {
  return utils::decode_message::debug_quoted(text);
}

template <class T, class F>
std::string debug_optional(const std::optional<T>& value, F&& show) {
  return value ? "Some(" + show(*value) + ")" : "None";
}

inline std::string debug_optional(const std::optional<std::string>& value) {
  return debug_optional(value, [](const std::string& s) { return debug_text(s); });
}

template <class T, class F>
std::string debug_list(const std::vector<T>& items, F&& show) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

}  // namespace plovrek::config::schema
