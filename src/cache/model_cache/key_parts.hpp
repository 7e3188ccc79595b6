#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cache/model_cache_key.hpp"

namespace plovrek::cache::model_cache {

// What a request body contributes to its model-response cache key.
struct RequestKeyParts {
  // The body decoded, normalised (mapping keys sorted at every level, the top-level `provider`
  // removed) and written back; the body's own bytes when it decodes neither as JSON nor as YAML.
  std::string payload;
  std::optional<double> temperature;  // a numeric top-level `temperature`
  // `max_completion_tokens`, else `max_tokens`, when a non-negative integer (low 32 bits).
  std::optional<std::uint32_t> max_tokens;

  ModelCacheKey to_key(std::string model) const &;
  // Moves the payload into the key instead of copying it.
  ModelCacheKey to_key(std::string model) &&;
};

// JSON is decoded first with the JSON convention (members sorted by key, number classes kept, so
// 1 and 1.0 differ); only a body that is not JSON is read as YAML. A JSON body too large to decode
// keys by its own bytes. The road holds the parsed value and calls the two below; this entry from
// bytes is the tests'.
RequestKeyParts derive_key_parts(std::string_view body);

// The parts of a body held as a value: those of its written text, without writing and parsing it.
// `written`, the value's text as utils::json::write() gives it when the caller holds that, spares
// writing the value again.
RequestKeyParts derive_key_parts_of_value(const nlohmann::json &body,
                                          const std::string *written = nullptr);

// The top-level members of a body that its key reads besides its text, in key order.
inline constexpr std::array<std::string_view, 4> kKeyMembers = {
    "max_completion_tokens", "max_tokens", "provider", "temperature"};

// The parts of an object body from its written text and `members`, an object of those of its
// members that kKeyMembers names: the same as derive_key_parts_of_value() of the whole value.
// `whole()` gives the whole value where a check of its size needs it (a large body, or one with
// a `provider`).
RequestKeyParts derive_key_parts_of_written(const nlohmann::json &members,
                                            const std::string &written,
                                            const std::function<const nlohmann::json &()> &whole);

// The parts of a body that did not parse as JSON: read as YAML, unless it was refused as JSON for
// its size, else keyed by its own bytes.
RequestKeyParts derive_key_parts_of_non_json(std::string_view body, bool too_large);

// temperature x 1000, truncated: 0 for a negative value or NaN, saturated at the top.
std::uint64_t temperature_thousandths(double temperature);

}  // namespace plovrek::cache::model_cache
