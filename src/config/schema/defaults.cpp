/*
 * Reads the `defaults` section and answers what an unwritten key stands for. Decoding leaves such
 * a key empty in the record, and the fallback is applied only when an accessor is called, so the
 * record still shows what was written. A written value wins even when it is zero or false.
 */
#include "config/schema/defaults.hpp"

namespace plovrek::config::schema {

using namespace decode;

// The enumerator's number is the index into the table, so the enum and the spellings must keep the
// same order: TruncateMiddle is 1 and gives "truncate_middle". The subscript is unchecked, so a
// number outside the enum must not be cast and passed in.
std::string_view spelling(ContextOverflowStrategy strategy) {
  return kContextOverflowSpellings[static_cast<std::size_t>(strategy)];
}

std::string_view log_name(ContextOverflowStrategy strategy) {
  // A second table in the same enum order; a new strategy needs an entry in both tables and a
  // larger size.
  static constexpr std::array<std::string_view, 3> kNames = {"RollingWindow", "TruncateMiddle",
                                                             "StopAtLimit"};
  return kNames[static_cast<std::size_t>(strategy)];
}

// A written 0 comes back as 0, not as 30000, because only an empty optional takes the fallback.
std::uint64_t request_timeout_ms(const ConfigDefaults& d) {
  return d.request_timeout_ms.value_or(kDefaultRequestTimeoutMs);
}
std::uint64_t model_cache_ttl_seconds(const ConfigDefaults& d) {
  return d.model_cache_ttl_seconds.value_or(kDefaultModelCacheTtlSeconds);
}
std::uint64_t embedding_cache_capacity(const ConfigDefaults& d) {
  return d.embedding_cache_capacity.value_or(kDefaultEmbeddingCacheCapacity);
}
// Falls back to 1000 like the embedding cache, but through a constant of its own, so either can
// change alone.
std::uint64_t model_cache_max_capacity(const ConfigDefaults& d) {
  return d.model_cache_max_capacity.value_or(kDefaultModelCacheMaxCapacity);
}
bool prefer_max_completion_tokens(const ConfigDefaults& d) {
  return d.prefer_max_completion_tokens.value_or(false);
}
bool preference_confidence(const ConfigDefaults& d) {
  return d.preference_confidence.value_or(false);
}
bool preference_structured_outputs(const ConfigDefaults& d) {
  return d.preference_structured_outputs.value_or(false);
}
bool cost_aware_routing(const ConfigDefaults& d) { return d.cost_aware_routing.value_or(false); }
float cost_quality_tradeoff(const ConfigDefaults& d) {
  return d.cost_quality_tradeoff.value_or(kDefaultCostQualityTradeoff);
}
// This switch and the next are on unless written as false; the boolean accessors above are off
// unless written as true.
bool include_cost_headers(const ConfigDefaults& d) { return d.include_cost_headers.value_or(true); }
bool stream_passthrough(const ConfigDefaults& d) { return d.stream_passthrough.value_or(true); }
// The fallback is not the first enumerator, so a zero-initialised strategy would mean
// RollingWindow and not this default.
ContextOverflowStrategy context_overflow(const ConfigDefaults& d) {
  return d.context_overflow.value_or(ContextOverflowStrategy::TruncateMiddle);
}

Decoded<ConfigDefaults> decode_config_defaults(const YamlValue& node, const Context& context) {
  using D = ConfigDefaults;
  // Initialised on the first call, with the language guarding that step against concurrent
  // callers; later calls share the finished table.
  static const RecordDecoder<D> decoder = [] {
    RecordDecoder<D> d("ConfigDefaults");
    // `context_headroom_ratio` is the one key not registered as optional: its member is a plain
    // double that keeps its initializer, 0.1, when unwritten. The reader of `context_overflow`
    // takes the same table that `spelling` indexes, so reading and printing agree on the names.
    d.optional<std::string>("default_model", &D::default_model, read_string)
        .optional<std::string>("preference_model", &D::preference_model, read_string)
        .optional<std::uint64_t>("request_timeout_ms", &D::request_timeout_ms, read_u64)
        .optional<std::uint64_t>("model_cache_ttl_seconds", &D::model_cache_ttl_seconds, read_u64)
        .optional<std::uint64_t>("embedding_cache_capacity", &D::embedding_cache_capacity, read_u64)
        .optional<bool>("prefer_max_completion_tokens", &D::prefer_max_completion_tokens, read_bool)
        .optional<bool>("preference_confidence", &D::preference_confidence, read_bool)
        .optional<bool>("preference_structured_outputs", &D::preference_structured_outputs,
                        read_bool)
        .optional<std::uint64_t>("preference_classification_budget_ms",
                                 &D::preference_classification_budget_ms, read_u64)
        .optional<bool>("cost_aware_routing", &D::cost_aware_routing, read_bool)
        .optional<float>("cost_quality_tradeoff", &D::cost_quality_tradeoff, read_f32)
        .optional<bool>("include_cost_headers", &D::include_cost_headers, read_bool)
        .optional<ContextOverflowStrategy>(
            "context_overflow", &D::context_overflow,
            enum_reader<ContextOverflowStrategy>(kContextOverflowSpellings))
        .with_default<double>("context_headroom_ratio", &D::context_headroom_ratio, read_f64)
        .optional<std::vector<std::string>>("default_fallback_models", &D::default_fallback_models,
                                            list_reader<std::string>(read_string))
        .optional<std::string>("cost_baseline_model", &D::cost_baseline_model, read_string)
        .optional<std::uint64_t>("model_cache_max_capacity", &D::model_cache_max_capacity, read_u64)
        .optional<std::uint64_t>("semantic_cache_max_entries", &D::semantic_cache_max_entries,
                                 read_u64)
        .optional<std::size_t>("max_inference_concurrency", &D::max_inference_concurrency,
                               read_usize)
        .optional<bool>("stream_passthrough", &D::stream_passthrough, read_bool);
    return d;
  }();
  return decoder.decode(node, context);
}

}  // namespace plovrek::config::schema
