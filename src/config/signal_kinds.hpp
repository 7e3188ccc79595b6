#pragma once

#include <string_view>
#include <tuple>
#include <vector>

#include "config/schema/config.hpp"
#include "config/schema/signals.hpp"
#include "config/validator/context.hpp"
#include "config/validator/passes.hpp"

// The signal kinds of the configuration, one row each. Decoding reads the `signals` section
// through the rows, validation runs each row's pass in row order after the model and rule
// checks, and every text that lists the kinds follows the row order. The layers above keep
// their own table of what a kind needs there (signals/kinds.hpp), keyed by the same key.
namespace plovrek::config {

template <class S>
struct SignalKind {
  using Signal = S;
  // The catalog key, also the first part of every signal key of the kind ("keyword.billing").
  std::string_view key;
  std::vector<Signal> schema::SignalCatalog::*list;
  decode::Decoded<Signal> (*decode)(const decode::YamlValue&, const decode::Context&);
  // Null: the kind has no checks beyond its decoding.
  validator::Check (*validate)(const schema::Config&, const validator::ValidationContext&);
};

inline constexpr std::tuple kSignalKinds{
    SignalKind<schema::KeywordSignal>{schema::kKeywordKind, &schema::SignalCatalog::keyword,
                                      schema::decode_keyword_signal,
                                      validator::ensure_keyword_signals},
    SignalKind<schema::EmbeddingSignal>{schema::kEmbeddingKind, &schema::SignalCatalog::embedding,
                                        schema::decode_embedding_signal,
                                        validator::ensure_embedding_signals},
    SignalKind<schema::DomainSignal>{schema::kDomainKind, &schema::SignalCatalog::domain,
                                     schema::decode_domain_signal,
                                     validator::ensure_domain_signals},
    SignalKind<schema::LanguageSignal>{schema::kLanguageKind, &schema::SignalCatalog::language,
                                       schema::decode_language_signal,
                                       validator::ensure_language_signals},
    SignalKind<schema::LatencySignal>{schema::kLatencyKind, &schema::SignalCatalog::latency,
                                      schema::decode_latency_signal,
                                      validator::ensure_latency_signals},
    SignalKind<schema::PreferenceSignal>{
        schema::kPreferenceKind, &schema::SignalCatalog::preference,
        schema::decode_preference_signal, validator::ensure_preference_signals},
    SignalKind<schema::FactCheckSignal>{schema::kFactCheckKind, &schema::SignalCatalog::fact_check,
                                        schema::decode_fact_check_signal,
                                        validator::ensure_fact_check_signals},
    SignalKind<schema::UserFeedbackSignal>{
        schema::kUserFeedbackKind, &schema::SignalCatalog::user_feedback,
        schema::decode_user_feedback_signal, validator::ensure_user_feedback_signals},
};

// Calls `visit(kind)` for every row, in order.
template <class Visit>
constexpr void for_each_signal_kind(Visit&& visit) {
  std::apply([&](const auto&... kind) { (visit(kind), ...); }, kSignalKinds);
}

// Whether the catalog holds an entry of the kind with this key (false for an unknown key).
bool has_signals(const schema::SignalCatalog& catalog, std::string_view key);

}  // namespace plovrek::config
