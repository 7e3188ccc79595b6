/*
 * Reads single settings out of a plugin's YAML configuration as C++ types. Each getter finds its
 * value through lookup and then checks the kind, so a value of the wrong kind looks the same to
 * the caller as a missing key, and the caller can supply one default for both.
 */
#include "routing/plugins/config_value.hpp"

#include <limits>

namespace plovrek::routing::plugins {

namespace {

// Strips tags from the mapping and from the value found. The pointer refers into the
// configuration, which has to outlive it.
const YamlValue* lookup(const YamlValue& configuration, std::string_view key) {
  const YamlValue& map = configuration.untagged();
  if (!map.is_mapping()) return nullptr;
  const YamlValue* v = map.find(key);
  return v == nullptr ? nullptr : &v->untagged();
}

}  // namespace

std::optional<std::vector<std::string>> get_config_strings(const YamlValue& configuration,
                                                           std::string_view key) {
  const YamlValue* v = lookup(configuration, key);
  if (v == nullptr || !v->is_sequence()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->items().size());
  for (const auto& item : v->items()) {
    const YamlValue& s = item.untagged();
    // One item that is not a string rejects the whole list: ["a", 3] reads as absent, not as
    // ["a"]. An empty sequence still gives a present, empty list.
    if (!s.is_string()) return std::nullopt;
    out.push_back(s.text());
  }
  return out;
}

const YamlValue::Sequence* get_config_sequence(const YamlValue& configuration,
                                               std::string_view key) {
  const YamlValue* v = lookup(configuration, key);
  return v != nullptr && v->is_sequence() ? &v->items() : nullptr;
}

std::optional<std::string_view> get_config_string(const YamlValue& configuration,
                                                  std::string_view key) {
  const YamlValue* v = lookup(configuration, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // The view owns no text, so it must not be kept beyond the configuration.
  return std::string_view(v->text());
}

std::optional<bool> get_config_bool(const YamlValue& configuration, std::string_view key) {
  const YamlValue* v = lookup(configuration, key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->bool_value();
}

std::optional<float> get_config_f32(const YamlValue& configuration, std::string_view key) {
  const YamlValue* v = lookup(configuration, key);
  if (v == nullptr) return std::nullopt;
  auto d = v->as_f64();
  if (!d) return std::nullopt;
  // Out of float range converts to an infinity rather than undefined behaviour.
  if (*d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (*d < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
  // NaN fails both range comparisons and arrives here, staying NaN.
  return static_cast<float>(*d);
}

std::optional<std::int64_t> get_config_i64(const YamlValue& configuration, std::string_view key) {
  const YamlValue* v = lookup(configuration, key);
  if (v == nullptr || !v->is_int()) return std::nullopt;
  if (v->is_negative()) return v->signed_value();
  // A value such as 9223372036854775808 is one past the signed maximum and reads as absent, where
  // a plain cast would turn it negative.
  if (v->unsigned_value() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v->unsigned_value());
}

std::optional<std::uint64_t> get_config_u64(const YamlValue& configuration, std::string_view key) {
  const YamlValue* v = lookup(configuration, key);
  // Rejecting negatives makes -1 absent instead of a huge unsigned number.
  if (v == nullptr || !v->is_int() || v->is_negative()) return std::nullopt;
  return v->unsigned_value();
}

}  // namespace plovrek::routing::plugins
