/*
 * Reduces a request body to what its model-response key depends on, then joins that with a model
 * name in to_key. The entry points differ in what the caller already holds, raw bytes, a parsed
 * value or its written text, and converge on from_json for JSON and from_non_json for the rest.
 * Whatever the entry point, one body has to give the same parts, or equal requests would miss each
 * other's cached answers.
 */
#include "cache/model_cache/key_parts.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "cache/model_cache/normalize.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/splice.hpp"
#include "utils/json/write.hpp"
#include "utils/yaml.hpp"

namespace plovrek::cache::model_cache {
namespace {

// A negative, fractional or non-numeric member counts as absent. Larger integers keep their low 32
// bits, so 4294967297 gives 1.
std::optional<std::uint32_t> json_u32(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    return static_cast<std::uint32_t>(found->get<std::uint64_t>());
  }
  // A json value assigned from a plain int is stored as signed even when it is not negative, which
  // the unsigned test above does not match.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

// Written bodies shorter than this without a `provider` member hold too few values to be refused
// by the parser for their size.
constexpr std::size_t kLimitCheckAbove = 512 * 1024;

RequestKeyParts from_json(const nlohmann::json& value, const std::string* written) {
  RequestKeyParts parts;
  if (value.is_object()) {
    if (auto found = value.find("temperature"); found != value.end() && found->is_number()) {
      parts.temperature = found->get<double>();
    }
    parts.max_tokens = json_u32(value, "max_completion_tokens");
    // The fallback also applies when the first member is present but unusable: -1 there and 50 in
    // max_tokens gives 50.
    if (!parts.max_tokens) parts.max_tokens = json_u32(value, "max_tokens");
  }
  // Values hold their members in key order at every level.
  constexpr utils::json::MemberOverride kNoProvider[] = {{"provider", nullptr}};
  // The value is serialised only when no text is at hand or the provider cannot be cut out of it;
  // a text without a provider is copied whole. The routes must agree byte for byte, since the
  // payload is hashed.
  if (written == nullptr) {
    utils::json::write_with_overrides(value, kNoProvider, parts.payload);
  } else if (!value.is_object() || !value.contains("provider")) {
    parts.payload = *written;
  } else if (!utils::json::splice_overrides(*written, kNoProvider, parts.payload)) {
    utils::json::write_with_overrides(value, kNoProvider, parts.payload);
  }
  return parts;
}

RequestKeyParts from_yaml(const utils::yaml::YamlValue& value) {
  RequestKeyParts parts;
  if (value.is_mapping()) {
    const auto* temperature = value.find("temperature");
    if (temperature != nullptr && (temperature->is_int() || temperature->is_float())) {
      parts.temperature = temperature->as_f64();
    }
  }
  parts.max_tokens = extract_u32(value, "max_completion_tokens");
  if (!parts.max_tokens) parts.max_tokens = extract_u32(value, "max_tokens");
  // Normalising yields a separate tree, so the erase leaves the caller's value untouched. Only the
  // top-level provider goes; one nested deeper stays in the payload.
  auto normalized = normalize_value(value);
  if (normalized.is_mapping()) normalized.erase("provider");
  write_canonical(normalized, parts.payload);
  return parts;
}

RequestKeyParts from_non_json(std::string_view body, bool too_large) {
  // Its values were counted as JSON; read as YAML they would all be built.
  if (!too_large) {
    // YAML accepts more than mappings: the body hello is a text scalar, and its payload is the
    // same word in quotes.
    if (auto yaml = utils::yaml::parse(body)) return from_yaml(*yaml);
  }
  RequestKeyParts parts;
  parts.payload = std::string(body);
  return parts;
}

}  // namespace

// Works on a copy, so the same parts can make keys for several models.
ModelCacheKey RequestKeyParts::to_key(std::string model) const& {
  return RequestKeyParts(*this).to_key(std::move(model));
}

ModelCacheKey RequestKeyParts::to_key(std::string model) && {
  std::optional<std::uint64_t> thousandths;
  if (temperature) thousandths = temperature_thousandths(*temperature);
  return ModelCacheKey{std::move(payload), std::move(model), thousandths, max_tokens};
}

std::uint64_t temperature_thousandths(double temperature) {
  const double scaled = temperature * 1000.0;
  // Written as a negated comparison so that NaN, which compares false with everything, also gives
  // 0. Converting a double outside the target's range is undefined, hence the checks at both ends
  // before the cast. 0.7006 scales to about 700.6 and gives 700.
  if (!(scaled > 0.0)) return 0;
  // 2^64 as a double; anything at or above it saturates.
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

RequestKeyParts derive_key_parts(std::string_view body) {
  auto value = utils::json::parse_document(body);
  if (value) return from_json(*value, nullptr);
  return from_non_json(body, value.error().kind == utils::json::ParseError::Kind::TooLarge);
}

RequestKeyParts derive_key_parts_of_value(const nlohmann::json& body, const std::string* written) {
  RequestKeyParts parts = from_json(body, written);
  // Spares small bodies the walk over their values. A provider forces the check because it is no
  // longer in the payload, whose size then says little about the body's.
  const bool may_exceed =
      parts.payload.size() > kLimitCheckAbove || (body.is_object() && body.contains("provider"));
  if (may_exceed && utils::json::exceeds_document_limits(body)) {
    // Its text would be too large to decode, and keys by its own bytes.
    RequestKeyParts raw;
    // Temperature and token limit stay unset, as they do when from_non_json receives the same body
    // as bytes.
    raw.payload = written != nullptr ? *written : utils::json::to_text(body);
    return raw;
  }
  return parts;
}

RequestKeyParts derive_key_parts_of_written(const nlohmann::json& members,
                                            const std::string& written,
                                            const std::function<const nlohmann::json&()>& whole) {
  if (written.size() > kLimitCheckAbove || members.contains("provider")) {
    return derive_key_parts_of_value(whole(), &written);
  }
  // Without a provider, from_json copies the written text and never serialises `members`, which
  // holds only part of the body.
  return from_json(members, &written);
}

RequestKeyParts derive_key_parts_of_non_json(std::string_view body, bool too_large) {
  return from_non_json(body, too_large);
}

}  // namespace plovrek::cache::model_cache
