#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.hpp"

namespace plovrek::config::schema {

// The kinds of signal, as catalog keys and as the first part of a signal key.
inline constexpr std::string_view kKeywordKind = "keyword";
inline constexpr std::string_view kEmbeddingKind = "embedding";
inline constexpr std::string_view kDomainKind = "domain";
inline constexpr std::string_view kLanguageKind = "language";
inline constexpr std::string_view kLatencyKind = "latency";
inline constexpr std::string_view kPreferenceKind = "preference";
inline constexpr std::string_view kFactCheckKind = "fact_check";
inline constexpr std::string_view kUserFeedbackKind = "user_feedback";

// The key a rule condition names a signal by: kind, ".", name exactly as written.
std::string signal_key(std::string_view kind, std::string_view name);

// How the keyword hits of one entry combine (absent: OR).
enum class KeywordOperator { And, Or, Nor };
inline constexpr std::array<std::string_view, 3> kKeywordOperatorSpellings = {"AND", "OR", "NOR"};
// "And", "Or", "Nor".
std::string_view display_name(KeywordOperator op);

// How the similarities to an entry's candidates combine (absent: max).
enum class EmbeddingAggregation { Max, Avg, Any };
inline constexpr std::array<std::string_view, 3> kEmbeddingAggregationSpellings = {"max", "avg",
                                                                                   "any"};
// "Max", "Avg", "Any".
std::string_view display_name(EmbeddingAggregation aggregation);

struct KeywordSignal {
  std::string name;
  std::vector<std::string> keywords;
  std::optional<bool> case_sensitive;        // absent: false
  std::optional<KeywordOperator> operator_;  // absent: OR
};

struct EmbeddingSignal {
  std::string name;
  std::string model;
  float threshold = 0;
  std::optional<std::uint64_t> context_window;  // absent: 512
  std::optional<std::string> reference_text;
  std::optional<std::vector<std::string>> candidates;  // an empty list is kept apart from absent
  std::optional<EmbeddingAggregation> aggregation_method;
};

struct DomainSignal {
  std::string name;
  std::vector<std::string> examples;
  std::optional<std::string> description;
  std::vector<std::string> mmlu_categories;
  std::optional<float> threshold;  // absent: the classifier's category_model threshold
};

struct LanguageSignal {
  std::string name;
  std::string language;
  std::optional<std::string> description;
};

struct LatencySignal {
  std::string name;
  std::optional<double> max_tpot;
  std::optional<std::string> description;
};

// The three classifier-backed kinds carry only a name and a description.
struct PreferenceSignal {
  std::string name;
  std::optional<std::string> description;
};

struct FactCheckSignal {
  std::string name;
  std::optional<std::string> description;
};

struct UserFeedbackSignal {
  std::string name;
  std::optional<std::string> description;
};

// The `signals` section: one list per kind (config/signal_kinds.hpp lists them), in file order.
struct SignalCatalog {
  std::vector<KeywordSignal> keyword;
  std::vector<EmbeddingSignal> embedding;
  std::vector<DomainSignal> domain;
  std::vector<LanguageSignal> language;
  std::vector<LatencySignal> latency;
  std::vector<PreferenceSignal> preference;
  std::vector<FactCheckSignal> fact_check;
  std::vector<UserFeedbackSignal> user_feedback;
};

// One entry of each kind's list.
decode::Decoded<KeywordSignal> decode_keyword_signal(const decode::YamlValue& node,
                                                     const decode::Context& context);
decode::Decoded<EmbeddingSignal> decode_embedding_signal(const decode::YamlValue& node,
                                                         const decode::Context& context);
decode::Decoded<DomainSignal> decode_domain_signal(const decode::YamlValue& node,
                                                   const decode::Context& context);
decode::Decoded<LanguageSignal> decode_language_signal(const decode::YamlValue& node,
                                                       const decode::Context& context);
decode::Decoded<LatencySignal> decode_latency_signal(const decode::YamlValue& node,
                                                     const decode::Context& context);
decode::Decoded<PreferenceSignal> decode_preference_signal(const decode::YamlValue& node,
                                                           const decode::Context& context);
decode::Decoded<FactCheckSignal> decode_fact_check_signal(const decode::YamlValue& node,
                                                          const decode::Context& context);
decode::Decoded<UserFeedbackSignal> decode_user_feedback_signal(const decode::YamlValue& node,
                                                                const decode::Context& context);

decode::Decoded<SignalCatalog> decode_signal_catalog(const decode::YamlValue& node,
                                                     const decode::Context& context);

}  // namespace plovrek::config::schema

template <>
struct fmt::formatter<plovrek::config::schema::KeywordOperator> : fmt::formatter<std::string_view> {
  auto format(plovrek::config::schema::KeywordOperator op, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(plovrek::config::schema::display_name(op), ctx);
  }
};

template <>
struct fmt::formatter<plovrek::config::schema::EmbeddingAggregation>
    : fmt::formatter<std::string_view> {
  auto format(plovrek::config::schema::EmbeddingAggregation a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(plovrek::config::schema::display_name(a), ctx);
  }
};
