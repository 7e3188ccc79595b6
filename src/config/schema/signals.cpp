/*
 * Decodes the signal catalog, builds the keys by which rule conditions name its entries, and gives
 * display names for two signal enums. decode_signal_catalog is the entry point for the whole
 * section: it registers one list per signal kind, and each list passes its entries to that kind's
 * decoder. Each record type has one decoder, built on first use and reused afterwards. Settings
 * that may be omitted are mostly kept as unset optionals, so the code that reads a record applies
 * the defaults.
 */
#include "config/schema/signals.hpp"

#include "config/signal_kinds.hpp"

namespace plovrek::config::schema {

using namespace decode;

// "keyword" and "code" give "keyword.code". The name is not escaped, so "domain" and "a.b" give
// "domain.a.b"; the kind still ends at the first dot, because none of the kind constants contains
// one.
std::string signal_key(std::string_view kind, std::string_view name) {
  std::string key(kind);
  key += '.';
  key += name;
  return key;
}

std::string_view display_name(KeywordOperator op) {
  // Indexed by ordinal, so the order must match the enum. These names differ from the upper-case
  // spellings that decoding accepts: Nor is "Nor" here and "NOR" in the configuration.
  static constexpr std::array<std::string_view, 3> kNames = {"And", "Or", "Nor"};
  return kNames[static_cast<std::size_t>(op)];
}

std::string_view display_name(EmbeddingAggregation aggregation) {
  // Same order as the enum: Any is 2 and gives "Any", where the configuration writes "any".
  static constexpr std::array<std::string_view, 3> kNames = {"Max", "Avg", "Any"};
  return kNames[static_cast<std::size_t>(aggregation)];
}

namespace {

using Strings = std::vector<std::string>;

// The three classifier-backed records share their shape.
template <class S>
Decoded<S> decode_named(const char* record, const YamlValue& node, const Context& context) {
  // Each S has its own static decoder, and `record` is read only when that decoder is built. Later
  // calls for the same S keep the first name, so a record type must always be passed with the same
  // one.
  static const RecordDecoder<S> decoder = [record] {
    RecordDecoder<S> d(record);
    // The type of `d` depends on S, so the `template` keyword is needed for the compiler to read
    // the angle brackets as template arguments.
    d.template required<std::string>("name", &S::name, read_string)
        .template optional<std::string>("description", &S::description, read_string);
    return d;
  }();
  return decoder.decode(node, context);
}

}  // namespace

Decoded<KeywordSignal> decode_keyword_signal(const YamlValue& node, const Context& context) {
  using K = KeywordSignal;
  static const RecordDecoder<K> decoder = [] {
    RecordDecoder<K> d("KeywordSignal");
    // An omitted `operator` or `case_sensitive` is left unset here and not replaced by its
    // default.
    d.required<std::string>("name", &K::name, read_string)
        .required<Strings>("keywords", &K::keywords, list_reader<std::string>(read_string))
        .optional<bool>("case_sensitive", &K::case_sensitive, read_bool)
        .optional<KeywordOperator>("operator", &K::operator_,
                                   enum_reader<KeywordOperator>(kKeywordOperatorSpellings));
    return d;
  }();
  return decoder.decode(node, context);
}

Decoded<EmbeddingSignal> decode_embedding_signal(const YamlValue& node, const Context& context) {
  using E = EmbeddingSignal;
  static const RecordDecoder<E> decoder = [] {
    RecordDecoder<E> d("EmbeddingSignal");
    // `candidates` is an optional holding a list, not a plain list field, which is what lets an
    // empty list be told from an absent one.
    d.required<std::string>("name", &E::name, read_string)
        .required<std::string>("model", &E::model, read_string)
        .required<float>("threshold", &E::threshold, read_f32)
        .optional<std::uint64_t>("context_window", &E::context_window, read_u64)
        .optional<std::string>("reference_text", &E::reference_text, read_string)
        .optional<Strings>("candidates", &E::candidates, list_reader<std::string>(read_string))
        .optional<EmbeddingAggregation>(
            "aggregation_method", &E::aggregation_method,
            enum_reader<EmbeddingAggregation>(kEmbeddingAggregationSpellings));
    return d;
  }();
  return decoder.decode(node, context);
}

Decoded<DomainSignal> decode_domain_signal(const YamlValue& node, const Context& context) {
  using D = DomainSignal;
  static const RecordDecoder<D> decoder = [] {
    RecordDecoder<D> d("DomainSignal");
    // `examples` and `mmlu_categories` are plain vectors with no unset state, unlike `candidates`
    // of an embedding signal. `threshold` stays optional because its fallback comes from the
    // classifier settings.
    d.required<std::string>("name", &D::name, read_string)
        .list<std::string>("examples", &D::examples, read_string)
        .optional<std::string>("description", &D::description, read_string)
        .list<std::string>("mmlu_categories", &D::mmlu_categories, read_string)
        .optional<float>("threshold", &D::threshold, read_f32);
    return d;
  }();
  return decoder.decode(node, context);
}

Decoded<LanguageSignal> decode_language_signal(const YamlValue& node, const Context& context) {
  using L = LanguageSignal;
  static const RecordDecoder<L> decoder = [] {
    RecordDecoder<L> d("LanguageSignal");
    d.required<std::string>("name", &L::name, read_string)
        .required<std::string>("language", &L::language, read_string)
        .optional<std::string>("description", &L::description, read_string);
    return d;
  }();
  return decoder.decode(node, context);
}

Decoded<LatencySignal> decode_latency_signal(const YamlValue& node, const Context& context) {
  using L = LatencySignal;
  static const RecordDecoder<L> decoder = [] {
    RecordDecoder<L> d("LatencySignal");
    // Only the name is required, so an entry without `max_tpot` still decodes and readers must
    // handle the unset limit.
    d.required<std::string>("name", &L::name, read_string)
        .optional<double>("max_tpot", &L::max_tpot, read_f64)
        .optional<std::string>("description", &L::description, read_string);
    return d;
  }();
  return decoder.decode(node, context);
}

Decoded<PreferenceSignal> decode_preference_signal(const YamlValue& node, const Context& context) {
  return decode_named<PreferenceSignal>("PreferenceSignal", node, context);
}
Decoded<FactCheckSignal> decode_fact_check_signal(const YamlValue& node, const Context& context) {
  return decode_named<FactCheckSignal>("FactCheckSignal", node, context);
}
Decoded<UserFeedbackSignal> decode_user_feedback_signal(const YamlValue& node,
                                                        const Context& context) {
  return decode_named<UserFeedbackSignal>("UserFeedbackSignal", node, context);
}

Decoded<SignalCatalog> decode_signal_catalog(const YamlValue& node, const Context& context) {
  using C = SignalCatalog;
  static const RecordDecoder<C> decoder = [] {
    RecordDecoder<C> d("SignalCatalog");
    // The visitor is generic because each kind has its own record type. A kind supplies its key,
    // the catalog member that receives the list and the decoder for one entry, so a new kind is
    // registered here without a change to this function. The reference must be stripped from the
    // type of `kind` before its nested Signal can be named.
    for_each_signal_kind([&d](const auto& kind) {
      using Signal = typename std::remove_cvref_t<decltype(kind)>::Signal;
      d.template list<Signal>(std::string(kind.key), kind.list, kind.decode);
    });
    return d;
  }();
  return decoder.decode(node, context);
}

}  // namespace plovrek::config::schema
