#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "signals/nn/error.hpp"

namespace plovrek::signals::nn {

// One size key of a model's config.json: where it goes and the value used when it is absent or
// null (none: the key is required).
struct SizeField {
  const char* key;
  std::size_t* out;
  std::optional<std::size_t> fallback;
};

// Reads every size key in order into its place; the first missing or non-integer one fails with
// "missing field `k`" or "field `k` must be a non-negative integer".
Result<void> read_size_fields(const nlohmann::json& root, std::span<const SizeField> fields);

// A number key; absent when missing or null.
Result<std::optional<double>> number_field(const nlohmann::json& root, const char* key);

// A string key, or `fallback` when missing or null.
Result<std::string> string_field(const nlohmann::json& root, const char* key, const char* fallback);

// Both encoders' head-size check: hidden_size a non-zero multiple of num_attention_heads.
Result<void> check_head_split(std::size_t hidden_size, std::size_t num_attention_heads);

}  // namespace plovrek::signals::nn
