/*
 * Typed lookups of single keys in a parsed config.json, shared by the model config parsers. Each
 * treats an explicit null like an absent key, then checks the JSON type before converting, so a
 * mismatch becomes an error naming the key and not an exception from the JSON library.
 */
#include "signals/nn/config_fields.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace plovrek::signals::nn {

namespace {

Result<std::size_t> size_field(const nlohmann::json& root, const SizeField& field) {
  const auto it = root.find(field.key);
  if (it == root.end() || it->is_null()) {
    if (field.fallback) return *field.fallback;
    return fail(fmt::format("missing field `{}`", field.key));
  }
  // The sign is tested before the conversion, as -1 would wrap to a huge size. A float such as
  // 12.0 is refused too, even though its value is whole.
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
    return fail(fmt::format("field `{}` must be a non-negative integer", field.key));
  }
  return it->get<std::size_t>();
}

}  // namespace

// Stops at the first error; the outputs of earlier fields have been written by then.
Result<void> read_size_fields(const nlohmann::json& root, std::span<const SizeField> fields) {
  for (const SizeField& field : fields) {
    auto value = size_field(root, field);
    if (!value) return std::unexpected(value.error());
    *field.out = *value;
  }
  return {};
}

Result<std::optional<double>> number_field(const nlohmann::json& root, const char* key) {
  const auto it = root.find(key);
  if (it == root.end() || it->is_null()) return std::optional<double>();
  // Integers count as numbers here, so 1 is read as 1.0.
  if (!it->is_number()) return fail(fmt::format("field `{}` must be a number", key));
  return std::optional<double>(it->get<double>());
}

Result<std::string> string_field(const nlohmann::json& root, const char* key,
                                 const char* fallback) {
  const auto it = root.find(key);
  if (it == root.end() || it->is_null()) return std::string(fallback);
  if (!it->is_string()) return fail(fmt::format("field `{}` must be a string", key));
  return it->get<std::string>();
}

Result<void> check_head_split(std::size_t hidden_size, std::size_t num_attention_heads) {
  // The zero tests come first because a remainder by zero is undefined. 768 with 12 heads passes;
  // 770 leaves 2 and fails.
  if (hidden_size == 0 || num_attention_heads == 0 || hidden_size % num_attention_heads != 0) {
    return fail(fmt::format("hidden_size {} is not a multiple of num_attention_heads {}",
                            hidden_size, num_attention_heads));
  }
  return {};
}

}  // namespace plovrek::signals::nn
