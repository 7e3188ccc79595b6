#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace plovrek::utils::json {

// Deepest nesting of arrays and objects accepted anywhere in a document; the outermost container
// is level 1. Deeper documents are refused so that no recursive walk over a value can exhaust the
// stack.
inline constexpr std::size_t kMaxDepth = 127;

// Parses one complete JSON text (bodies, upstream answers, files) into a value. Objects keep their
// members sorted by key; of two equal keys the last one stays. Numbers keep their class: unsigned,
// negative integer or float. Returns the error text on failure; never throws.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

}  // namespace plovrek::utils::json
