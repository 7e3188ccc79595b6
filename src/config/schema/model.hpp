/*
 * Describes one configured model as a tree of plain records, with the definition at the root
 * holding its endpoints and optional sub-records by value. Optional members let later code see
 * that a key was not written, while prices start at zero. The formatter at the end prints a model
 * through `debug_string`, so text made with fmt follows the same redaction as the dump.
 */
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/decode.hpp"
#include "config/schema/provider_routing.hpp"
#include "config/schema/secret_reference.hpp"
#include "utils/secret.hpp"

namespace plovrek::config::schema {

// The credential of a model: the key itself (a YAML string) or a reference to it.
struct AccessKey {
  std::variant<utils::Secret, SecretReference> value;

  // Both accessors return null when the other alternative is held. The pointer aims into this
  // object, so it is valid only while the object lives and keeps its value.
  const utils::Secret* literal() const { return std::get_if<utils::Secret>(&value); }
  const SecretReference* reference() const { return std::get_if<SecretReference>(&value); }
};

struct ModelEndpoint {
  std::string url;
  std::optional<std::uint32_t> weight;      // the registry takes a missing weight as 1
  std::optional<std::uint64_t> timeout_ms;  // else defaults.request_timeout_ms
  std::optional<std::string> description;
};

struct ModelMetadata {
  std::optional<std::string> pricing_per_token;
  std::optional<std::uint64_t> parameter_count;
  std::optional<std::uint64_t> context_window;
  std::optional<double> latency_seconds;
};

// Prices per million tokens.
struct ModelPricing {
  // A price left out cannot be told apart from a written zero; whether pricing was given at all
  // shows in the optional member of the model definition.
  double prompt_per_1m = 0.0;
  double cached_prompt_per_1m = 0.0;
  double completion_per_1m = 0.0;
  double cached_completion_per_1m = 0.0;
  std::string currency = "USD";
};

// How reasoning is switched for a model: "reasoning_effort" or "chat_template_kwargs", with the
// name of the request member (unset: the family's usual one).
struct ReasoningFamilyConfig {
  // Decoding stores the written string as it is, without comparing it with the names above.
  std::string type;
  std::optional<std::string> parameter;

  // Compares member by member: a family with no parameter is unequal to the same family with its
  // usual parameter spelled out.
  friend bool operator==(const ReasoningFamilyConfig&, const ReasoningFamilyConfig&) = default;
};

struct ModelDefinition {
  std::string name;
  std::optional<std::string> provider;
  std::optional<AccessKey> access_key;
  std::vector<ModelEndpoint> endpoints;
  std::optional<ModelMetadata> metadata;
  std::optional<ReasoningFamilyConfig> reasoning_family;
  std::optional<ModelPricing> pricing;
  std::optional<ProviderRoutingConfig> provider_routing;
};

decode::Decoded<AccessKey> decode_access_key(const decode::YamlValue& node,
                                             const decode::Context& context);
decode::Decoded<ReasoningFamilyConfig> decode_reasoning_family(const decode::YamlValue& node,
                                                               const decode::Context& context);
decode::Decoded<ModelEndpoint> decode_model_endpoint(const decode::YamlValue& node,
                                                     const decode::Context& context);
decode::Decoded<ModelMetadata> decode_model_metadata(const decode::YamlValue& node,
                                                     const decode::Context& context);
decode::Decoded<ModelPricing> decode_model_pricing(const decode::YamlValue& node,
                                                   const decode::Context& context);
decode::Decoded<ModelDefinition> decode_model_definition(const decode::YamlValue& node,
                                                         const decode::Context& context);

// Diagnostic dump; a literal access key shows as [redacted].
std::string debug_string(const ModelDefinition& model);

}  // namespace plovrek::config::schema

template <>
struct fmt::formatter<plovrek::config::schema::ModelDefinition> : fmt::formatter<std::string_view> {
  auto format(const plovrek::config::schema::ModelDefinition& m, fmt::format_context& ctx) const {
    // The dump is a temporary string that lives until the end of this full expression, so the view
    // handed to the base formatter stays valid during the call.
    return fmt::formatter<std::string_view>::format(plovrek::config::schema::debug_string(m), ctx);
  }
};
