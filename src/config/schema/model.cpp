/*
 * Decodes one entry of the model list and dumps such a record as text. Most records go through a
 * static table of keys, while the access key and the reasoning family are read by hand because
 * they accept either a string or a mapping. For the dump, small helpers render the nested records
 * and the last function joins them, with a fixed marker in place of a literal key.
 */
#include "config/schema/model.hpp"

#include "config/schema/debug_format.hpp"
#include "utils/number_format.hpp"

namespace plovrek::config::schema {

using namespace decode;

Decoded<AccessKey> decode_access_key(const YamlValue& node, const Context& context) {
  // A string is taken as the key itself and wrapped at once; a node that is neither string nor
  // mapping falls through to the failure at the end.
  if (node.is_string()) return AccessKey{utils::Secret(node.text())};
  if (node.is_mapping()) {
    // The errors of both attempts are dropped: they could quote the key.
    if (auto reference = decode_secret_reference(node, context)) return AccessKey{*reference};
  }
  // One fixed text serves both a node of the wrong kind and a mapping that is no valid reference,
  // so it carries nothing from the input.
  return fail("data did not match any variant of untagged enum AccessKey");
}

// Accepts a short and a long form: the string `reasoning_effort` alone gives that type with no
// parameter, while a mapping can set both members.
Decoded<ReasoningFamilyConfig> decode_reasoning_family(const YamlValue& node, const Context&) {
  if (node.is_string()) return ReasoningFamilyConfig{node.text(), std::nullopt};
  if (!node.is_mapping()) return fail("reasoning_family must be a string or mapping");
  ReasoningFamilyConfig family;
  const YamlValue* type = node.find("type");
  // A missing `type` and one that is not a string end in the same missing-field message. The tag
  // is taken off before the test, so a tagged string counts as a string.
  if (type == nullptr || !type->untagged().is_string()) return fail(missing_field("type"));
  family.type = type->untagged().text();
  // `parameter` is read leniently: a value of another kind, such as a number, leaves it unset and
  // does not fail the decode.
  if (const YamlValue* parameter = node.find("parameter");
      parameter && parameter->untagged().is_string()) {
    family.parameter = parameter->untagged().text();
  }
  return family;
}

Decoded<ModelEndpoint> decode_model_endpoint(const YamlValue& node, const Context& context) {
  using E = ModelEndpoint;
  static const RecordDecoder<E> decoder = [] {
    RecordDecoder<E> d("ModelEndpoint");
    d.required<std::string>("url", &E::url, read_string)
        .optional<std::uint32_t>("weight", &E::weight, read_u32)
        .optional<std::uint64_t>("timeout_ms", &E::timeout_ms, read_u64)
        .optional<std::string>("description", &E::description, read_string);
    return d;
  }();
  return decoder.decode(node, context);
}

Decoded<ModelMetadata> decode_model_metadata(const YamlValue& node, const Context& context) {
  using M = ModelMetadata;
  static const RecordDecoder<M> decoder = [] {
    RecordDecoder<M> d("ModelMetadata");
    // `pricing_per_token` is kept as text and is not converted to a number, unlike the prices of
    // the pricing record.
    d.optional<std::string>("pricing_per_token", &M::pricing_per_token, read_string)
        .optional<std::uint64_t>("parameter_count", &M::parameter_count, read_u64)
        .optional<std::uint64_t>("context_window", &M::context_window, read_u64)
        .optional<double>("latency_seconds", &M::latency_seconds, read_f64);
    return d;
  }();
  return decoder.decode(node, context);
}

Decoded<ModelPricing> decode_model_pricing(const YamlValue& node, const Context& context) {
  using P = ModelPricing;
  static const RecordDecoder<P> decoder = [] {
    RecordDecoder<P> d("ModelPricing");
    // A partly filled mapping is accepted: with only `prompt_per_1m: 2.5` written, the other three
    // prices stay 0.0 and the currency stays USD.
    d.with_default<double>("prompt_per_1m", &P::prompt_per_1m, read_f64)
        .with_default<double>("cached_prompt_per_1m", &P::cached_prompt_per_1m, read_f64)
        .with_default<double>("completion_per_1m", &P::completion_per_1m, read_f64)
        .with_default<double>("cached_completion_per_1m", &P::cached_completion_per_1m, read_f64)
        .with_default<std::string>("currency", &P::currency, read_string);
    return d;
  }();
  return decoder.decode(node, context);
}

Decoded<ModelDefinition> decode_model_definition(const YamlValue& node, const Context& context) {
  using M = ModelDefinition;
  static const RecordDecoder<M> decoder = [] {
    RecordDecoder<M> d("ModelDefinition");
    // Only `name` has to be written. An unwritten `pricing` stays empty, which differs from an
    // empty mapping, where the record exists and its prices are zero.
    d.required<std::string>("name", &M::name, read_string)
        .optional<std::string>("provider", &M::provider, read_string)
        .optional<AccessKey>("access_key", &M::access_key, decode_access_key)
        .list<ModelEndpoint>("endpoints", &M::endpoints, decode_model_endpoint)
        .optional<ModelMetadata>("metadata", &M::metadata, decode_model_metadata)
        .optional<ReasoningFamilyConfig>("reasoning_family", &M::reasoning_family,
                                         decode_reasoning_family)
        .optional<ModelPricing>("pricing", &M::pricing, decode_model_pricing)
        .optional<ProviderRoutingConfig>("provider_routing", &M::provider_routing,
                                         decode_provider_routing_config);
    return d;
  }();
  return decoder.decode(node, context);
}

namespace {

// The lambda is needed because `std::to_string` is overloaded, and an overloaded name cannot be
// deduced as a template argument.
std::string debug_u64(const std::optional<std::uint64_t>& v) {
  return debug_optional(v, [](std::uint64_t x) { return std::to_string(x); });
}

std::string debug_f64(double v) { return utils::number_format::with_decimal_point(v); }

// The literal branch returns without reading the secret's text. The variant holds one of two
// alternatives, so a null literal pointer means that the reference pointer can be dereferenced.
std::string debug_access_key(const AccessKey& key) {
  if (key.literal() != nullptr) return "Literal([redacted])";
  return "Reference(" + debug_string(*key.reference()) + ")";
}

std::string debug_endpoint(const ModelEndpoint& e) {
  return DebugStruct("ModelEndpoint")
      .field("url", debug_text(e.url))
      .field("weight", debug_optional(e.weight, [](std::uint32_t w) { return std::to_string(w); }))
      .field("timeout_ms", debug_u64(e.timeout_ms))
      .field("description", debug_optional(e.description))
      .finish();
}

std::string debug_metadata(const ModelMetadata& m) {
  return DebugStruct("ModelMetadata")
      .field("pricing_per_token", debug_optional(m.pricing_per_token))
      .field("parameter_count", debug_u64(m.parameter_count))
      .field("context_window", debug_u64(m.context_window))
      .field("latency_seconds", debug_optional(m.latency_seconds, debug_f64))
      .finish();
}

std::string debug_pricing(const ModelPricing& p) {
  return DebugStruct("ModelPricing")
      .field("prompt_per_1m", debug_f64(p.prompt_per_1m))
      .field("cached_prompt_per_1m", debug_f64(p.cached_prompt_per_1m))
      .field("completion_per_1m", debug_f64(p.completion_per_1m))
      .field("cached_completion_per_1m", debug_f64(p.cached_completion_per_1m))
      .field("currency", debug_text(p.currency))
      .finish();
}

std::string debug_family(const ReasoningFamilyConfig& f) {
  return DebugStruct("ReasoningFamilyConfig")
      .field("type", debug_text(f.type))
      .field("parameter", debug_optional(f.parameter))
      .finish();
}

}  // namespace

// Absent members print as None, so the dump has the same top-level fields for each model.
// `provider_routing` needs a lambda because `debug_string` is overloaded; the helpers above have
// unique names and are passed directly.
std::string debug_string(const ModelDefinition& m) {
  return DebugStruct("ModelDefinition")
      .field("name", debug_text(m.name))
      .field("provider", debug_optional(m.provider))
      .field("access_key", debug_optional(m.access_key, debug_access_key))
      .field("endpoints", debug_list(m.endpoints, debug_endpoint))
      .field("metadata", debug_optional(m.metadata, debug_metadata))
      .field("reasoning_family", debug_optional(m.reasoning_family, debug_family))
      .field("pricing", debug_optional(m.pricing, debug_pricing))
      .field("provider_routing",
             debug_optional(m.provider_routing,
                            [](const ProviderRoutingConfig& c) { return debug_string(c); }))
      .finish();
}

}  // namespace plovrek::config::schema
