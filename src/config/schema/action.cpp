/*
 * Decodes the action part of a rule: its strategy, its models and an optional selection algorithm.
 * Plain records are described by field tables built once as function statics, while model
 * references and the algorithm are read by hand because they accept several shapes. For the
 * algorithm, the type is settled first and its index then picks the settings key, the field table
 * and the variant alternative. Errors are returned up through each level unchanged, so the first
 * one ends the decoding.
 */
#include "config/schema/action.hpp"

namespace plovrek::config::schema {

using namespace decode;

// The enumerator value is the index, so the enumeration and both name tables must keep the same
// order and length.
std::string_view spelling(RoutingStrategy strategy) {
  return kRoutingStrategySpellings[static_cast<std::size_t>(strategy)];
}

std::string_view display_name(RoutingStrategy strategy) {
  static constexpr std::array<std::string_view, 3> kNames = {"Parallel", "Fallback", "Default"};
  return kNames[static_cast<std::size_t>(strategy)];
}

// Takes a bare model name or a mapping, and a null item is refused. The context is unused because
// the messages here never show the found value.
Decoded<ModelRefConfig> decode_model_ref(const YamlValue& node, const Context&) {
  if (node.is_string()) return ModelRefConfig{node.text(), std::nullopt, std::nullopt};
  if (!node.is_mapping()) return fail("model_ref must be a string or mapping");
  // Lenient: settings of the wrong type are absent, only `model` is required.
  ModelRefConfig ref;
  const YamlValue* model = node.find("model");
  // A `model` of another type is reported as missing: `model: 5` gives the same error as no
  // `model`.
  if (model == nullptr || !model->untagged().is_string()) return fail(missing_field("model"));
  ref.model = model->untagged().text();
  // A value such as `use_reasoning: "yes"` leaves the setting empty instead of failing.
  if (const YamlValue* v = node.find("use_reasoning"); v && v->untagged().is_bool()) {
    ref.use_reasoning = v->untagged().bool_value();
  }
  if (const YamlValue* v = node.find("reasoning_effort"); v && v->untagged().is_string()) {
    ref.reasoning_effort = v->untagged().text();
  }
  return ref;
}

namespace {

const RecordDecoder<HybridWeightsConfig>& hybrid_weights_decoder() {
  using H = HybridWeightsConfig;
  static const RecordDecoder<H> decoder = [] {
    RecordDecoder<H> d("HybridWeightsConfig");
    // The order of these calls fixes the positional form: `[0.6, 0.4]` sets `logprob_weight` to
    // 0.6 and `margin_weight` to 0.4. Swapping them would change what such lists mean.
    d.required<float>("logprob_weight", &H::logprob_weight, read_f32)
        .required<float>("margin_weight", &H::margin_weight, read_f32);
    return d;
  }();
  return decoder;
}

Decoded<HybridWeightsConfig> decode_hybrid_weights(const YamlValue& node, const Context& context) {
  return hybrid_weights_decoder().decode_mapping_or_sequence(node, context);
}

const RecordDecoder<ConfidenceConfig>& confidence_decoder() {
  using C = ConfidenceConfig;
  static const RecordDecoder<C> decoder = [] {
    RecordDecoder<C> d("ConfidenceConfig");
    // The positional form needs all six items, with null for an absent optional one, as in `[0.7,
    // null, null, null, null, null]`. A null `threshold` is a type error.
    d.required<float>("threshold", &C::threshold, read_f32)
        .optional<std::string>("confidence_method", &C::confidence_method, read_string)
        .optional<HybridWeightsConfig>("hybrid_weights", &C::hybrid_weights, decode_hybrid_weights)
        .optional<std::string>("escalation_order", &C::escalation_order, read_string)
        .optional<float>("cost_quality_tradeoff", &C::cost_quality_tradeoff, read_f32)
        .optional<std::string>("on_error", &C::on_error, read_string);
    return d;
  }();
  return decoder;
}

const RecordDecoder<RatingsConfig>& ratings_decoder() {
  using R = RatingsConfig;
  static const RecordDecoder<R> decoder = [] {
    RecordDecoder<R> d("RatingsConfig");
    // No field is required, so an empty mapping is valid settings; a list still needs three items.
    d.optional<std::string>("policy", &R::policy, read_string)
        .optional<std::string>("on_error", &R::on_error, read_string)
        .optional<float>("cost_quality_tradeoff", &R::cost_quality_tradeoff, read_f32);
    return d;
  }();
  return decoder;
}

// The position is the type number used below, and the spelling is also the key that holds the
// settings. Reordering the entries means changing the tests for 0 as well.
constexpr std::array<std::string_view, 2> kAlgorithmTypes = {"confidence", "ratings"};

// The match is exact, so "Confidence" is an unknown variant, and unlike `read_variant` a tag on a
// null value cannot name the type.
Decoded<std::size_t> read_algorithm_type(const YamlValue& node_in, const Context& context) {
  const YamlValue& node = node_in.untagged();
  if (!node.is_string()) return invalid_type(node, "variant identifier", context);
  for (std::size_t i = 0; i < kAlgorithmTypes.size(); ++i) {
    if (kAlgorithmTypes[i] == node.text()) return i;
  }
  return fail(unknown_variant(node.text(), kAlgorithmTypes));
}

// `Settings` decides which alternative the variant holds. Null settings are a type error, even for
// a record without required fields.
template <class Settings>
Decoded<RoutingAlgorithm> read_settings(const RecordDecoder<Settings>& decoder,
                                        const YamlValue& node, const Context& context) {
  auto settings = decoder.decode_mapping_or_sequence(node, context);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return RoutingAlgorithm(std::move(*settings));
}

// `type` must come from `read_algorithm_type`; everything but 0 is taken as ratings.
Decoded<RoutingAlgorithm> read_variant_settings(std::size_t type, const YamlValue& settings,
                                                const Context& context) {
  if (type == 0) return read_settings(confidence_decoder(), settings, context);
  return read_settings(ratings_decoder(), settings, context);
}

}  // namespace

// Internally tagged: the type is read first (a `type` key, or the first item of a list), then
// the settings of that variant from the rest.
Decoded<RoutingAlgorithm> decode_routing_algorithm(const YamlValue& node, const Context& context) {
  if (node.is_mapping()) {
    std::optional<std::size_t> type;
    // A pass of its own for the type lets the settings stand before it in the mapping. It also
    // checks that every key is a string, which the second loop relies on when it reads the key
    // text directly. A repeated `type` must be valid each time, and the last one counts.
    for (const auto& entry : node.entries()) {
      auto key = read_key(entry.key, context);
      if (!key) return std::unexpected(std::move(key.error()));
      if (*key != "type") continue;
      auto t = read_algorithm_type(entry.value, context);
      if (!t) return std::unexpected(std::move(t.error()));
      type = *t;
    }
    if (!type) return fail(missing_field("type"));
    const std::string_view settings_key = kAlgorithmTypes[*type];
    const YamlValue* settings = nullptr;
    // Other keys are ignored, so with `type: confidence` a `ratings` entry has no effect.
    for (const auto& entry : node.entries()) {
      if (entry.key.untagged().text() == settings_key) settings = &entry.value;
    }
    if (settings == nullptr) return fail(missing_field(settings_key));
    return read_variant_settings(*type, *settings, context);
  }
  if (node.is_sequence()) {
    const auto& items = node.items();
    if (items.empty()) return fail(missing_field("type"));
    auto type = read_algorithm_type(items.front(), context);
    if (!type) return std::unexpected(std::move(type.error()));
    const std::string expectation = std::string("struct variant RoutingAlgorithm::") +
                                    (*type == 0 ? "Confidence" : "Ratings") + " with 1 element";
    // Lengths are counted without the type: `[confidence]` is reported as length 0 and a list of
    // three as length 2, while `[confidence, {threshold: 0.7}]` passes.
    const std::size_t rest = items.size() - 1;
    if (rest == 0) return fail(invalid_length(0, expectation));
    if (rest > 1) return fail(invalid_length(rest, "1 element in sequence"));
    return read_variant_settings(*type, items[1], context);
  }
  return invalid_type(node, "internally tagged enum RoutingAlgorithm", context);
}

Decoded<RuleAction> decode_rule_action(const YamlValue& node, const Context& context) {
  using A = RuleAction;
  static const RecordDecoder<A> decoder = [] {
    RecordDecoder<A> d("RuleAction");
    // `enum_reader` keeps a reference to the spellings, so the table must live as long as this
    // static decoder, as a namespace constant does.
    d.required<RoutingStrategy>("strategy", &A::strategy,
                                enum_reader<RoutingStrategy>(kRoutingStrategySpellings))
        .required<std::string>("primary_model", &A::primary_model, read_string)
        .list<std::string>("fallback_models", &A::fallback_models, read_string)
        .optional<RoutingAlgorithm>("algorithm", &A::algorithm, decode_routing_algorithm)
        .list<ModelRefConfig>("model_refs", &A::model_refs, decode_model_ref);
    return d;
  }();
  // Only a mapping or null is accepted here, not the positional form. Null acts as an empty
  // mapping and fails on `strategy`, the first required field.
  return decoder.decode(node, context);
}

}  // namespace plovrek::config::schema
