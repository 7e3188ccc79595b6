/*
 * Holds one table that ties each signal kind's key to its registration function, its start-up
 * stage, the context parts it needs and the metadata that conditions read. The functions below it
 * answer their questions from these rows instead of naming kinds, so a new row is enough for them
 * to know a new kind. The lambdas in the rows adapt registration functions with differing
 * parameters and results to one function pointer type.
 */
#include "signals/kinds.hpp"

#include <algorithm>

#include "config/schema/defaults.hpp"
#include "signals/domain_registration.hpp"
#include "signals/embedding/evaluator.hpp"
#include "signals/feedback_registration.hpp"
#include "signals/preference_registration.hpp"
#include "signals/registration.hpp"

namespace plovrek::signals {

namespace {

using config::schema::Config;
namespace schema = config::schema;

// The flags are list and trim_for_contains. KeywordSignalEvaluator joins trimmed keywords with
// bare commas, so these items need no further trimming.
constexpr TextField kKeywordTexts[] = {{"matches", true, false}};
// "domain" leaves both flags false and is compared as a whole, while "mmlu_categories" is split
// into items.
constexpr TextField kDomainTexts[] = {{"domain"}, {"mmlu_categories", true, true}};
constexpr TextField kLanguageTexts[] = {{"detected_language"}};

// The lambdas must stay captureless, since only such lambdas convert to a function pointer.
// Trailing fields are positional: a row that sets text fields but needs no context part writes 0
// first, and a row that ends early keeps the defaults.
constexpr SignalKindEntry kKinds[] = {
    {schema::kKeywordKind, RegistrationStage::Plain,
     [](EvaluatorRegistry& r, const Config& c, const RegistrationInputs&) -> RegistrationResult {
       register_keyword_evaluators(r, c.signals.keyword);
       return {};
     },
     0, kKeywordTexts},
    {schema::kLanguageKind, RegistrationStage::Plain,
     [](EvaluatorRegistry& r, const Config& c, const RegistrationInputs&) -> RegistrationResult {
       register_language_evaluators(r, c.signals.language);
       return {};
     },
     0, kLanguageTexts},
    {schema::kLatencyKind,
     RegistrationStage::Plain,
     [](EvaluatorRegistry& r, const Config& c, const RegistrationInputs&) -> RegistrationResult {
       register_latency_evaluators(r, c.signals.latency);
       return {};
     },
     kCandidateModels,
     {},
     "best_tpot"},
    {schema::kFactCheckKind, RegistrationStage::Classifier,
     [](EvaluatorRegistry& r, const Config& c, const RegistrationInputs&) -> RegistrationResult {
       register_fact_check_evaluators(r, c.signals.fact_check);
       return {};
     }},
    {schema::kUserFeedbackKind, RegistrationStage::Classifier,
     [](EvaluatorRegistry& r, const Config& c, const RegistrationInputs&) -> RegistrationResult {
       register_user_feedback_evaluators(r, c.signals.user_feedback);
       return {};
     },
     kFollowUpMessage},
    {schema::kPreferenceKind, RegistrationStage::Upstream,
     [](EvaluatorRegistry& r, const Config& c, const RegistrationInputs& in) -> RegistrationResult {
       register_preference_evaluators(r, c, in);
       return {};
     },
     kPreferenceContext},
    {schema::kEmbeddingKind, RegistrationStage::Downloaded,
     [](EvaluatorRegistry& r, const Config& c, const RegistrationInputs&) -> RegistrationResult {
       // With no embedding signals configured, registration is not called, so start-up cannot fail
       // over a model that no signal would use. The domain row has the same guard.
       if (c.signals.embedding.empty()) return {};
       return embedding::register_embedding_evaluators_with_cache_capacity(
           r, c.signals.embedding, schema::embedding_cache_capacity(c.defaults));
     }},
    {schema::kDomainKind, RegistrationStage::Downloaded,
     [](EvaluatorRegistry& r, const Config& c, const RegistrationInputs&) -> RegistrationResult {
       if (c.signals.domain.empty()) return {};
       // Stays empty when the configuration has no classifier section.
       std::optional<schema::CategoryModelConfig> category_model;
       if (c.classifier) category_model = c.classifier->category_model;
       auto registered = register_domain_evaluators(r, c.signals.domain, category_model);
       if (!registered) return std::unexpected(std::move(registered.error()));
       return {};
     },
     0, kDomainTexts},
};

}  // namespace

std::span<const SignalKindEntry> signal_kinds() { return kKinds; }

const SignalKindEntry* signal_kind_of(std::string_view signal_key) {
  // Without a dot, find gives npos and substr returns the whole key, which the size test below
  // turns into null. "keyword.urgent" yields "keyword"; with several dots, the first one counts.
  const std::string_view kind = signal_key.substr(0, signal_key.find('.'));
  if (kind.size() == signal_key.size()) return nullptr;
  auto found = std::ranges::find(kKinds, kind, &SignalKindEntry::key);
  // The pointer refers to the static table, so it stays valid for the whole program run.
  return found == std::end(kKinds) ? nullptr : &*found;
}

std::string downloaded_kinds_text() {
  std::string text;
  for (const auto& kind : kKinds) {
    if (kind.stage != RegistrationStage::Downloaded) continue;
    if (!text.empty()) text += '/';
    // Keys are joined in table order, so moving rows changes the text.
    text += kind.key;
  }
  return text;
}

ContextParts context_needs(const EvaluatorRegistry& registry) {
  ContextParts needs = 0;
  for (const auto& kind : kKinds) {
    // Each part is its own bit, so kinds that share a need do not add up: kCandidateModels (1) and
    // kPreferenceContext (4) give 5.
    if (kind.needs != 0 && registry.has_signal_type(kind.key)) needs |= kind.needs;
  }
  return needs;
}

}  // namespace plovrek::signals
