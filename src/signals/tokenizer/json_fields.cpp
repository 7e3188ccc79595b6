/*
 * Reads typed fields from tokenizer JSON for the loaders. The readers share one lookup that treats
 * a missing field, a null and a parent that is not an object alike, as absent. A field that is
 * present with the wrong type is an error rather than a fallback, except in type_of, which has no
 * error to return.
 */
#include "signals/tokenizer/json_fields.hpp"

#include <fmt/format.h>

namespace plovrek::signals::tokenizer::json_fields {

namespace {

// The pointer refers into object, so it is valid only while that JSON value lives unchanged.
const nlohmann::json* lookup(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Gives messages such as "model BPE: field 'fuse_unk' must be a boolean".
std::unexpected<Error> invalid(std::string_view key, std::string_view what, std::string_view type) {
  return fail(fmt::format("{}: field '{}' must be {}", what, key, type));
}

}  // namespace

// The fallback stands in for an absent or null field only; the string "true" still fails.
Result<bool> boolean(const nlohmann::json& object, std::string_view key, bool fallback,
                     std::string_view what) {
  auto value = optional_boolean(object, key, what);
  if (!value) return std::unexpected(value.error());
  return value->value_or(fallback);
}

Result<std::optional<bool>> optional_boolean(const nlohmann::json& object, std::string_view key,
                                             std::string_view what) {
  const nlohmann::json* value = lookup(object, key);
  if (value == nullptr) return std::optional<bool>{};
  if (!value->is_boolean()) return invalid(key, what, "a boolean");
  return std::optional<bool>{value->get<bool>()};
}

Result<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                   std::string_view key, std::string_view what) {
  const nlohmann::json* value = lookup(object, key);
  if (value == nullptr) return std::optional<std::string>{};
  if (!value->is_string()) return invalid(key, what, "a string");
  return std::optional<std::string>{value->get<std::string>()};
}

Result<std::optional<std::uint64_t>> optional_unsigned(const nlohmann::json& object,
                                                       std::string_view key,
                                                       std::string_view what) {
  const nlohmann::json* value = lookup(object, key);
  if (value == nullptr) return std::optional<std::uint64_t>{};
  // The parser stores non-negative integers as unsigned, so -1 and 5.0 are both refused here.
  if (!value->is_number_unsigned()) return invalid(key, what, "a non-negative integer");
  return std::optional<std::uint64_t>{value->get<std::uint64_t>()};
}

// An empty result covers a missing type and one that is not a string, so callers cannot tell these
// apart.
std::string type_of(const nlohmann::json& object) {
  if (!object.is_object()) return "";
  const auto it = object.find("type");
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace plovrek::signals::tokenizer::json_fields
