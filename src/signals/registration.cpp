/*
 * Adds one evaluator per configured keyword, language or latency signal to the registry, in
 * configuration order. Each evaluator is built from its own signal definition alone, without a
 * model or shared state, and an empty list adds nothing. The three functions do not depend on each
 * other, so their call order affects only the order of registration.
 */
#include "signals/registration.hpp"

#include "signals/keyword.hpp"
#include "signals/language/language_signal.hpp"
#include "signals/latency/latency_signal.hpp"

namespace plovrek::signals {

void register_keyword_evaluators(EvaluatorRegistry& registry,
                                 const std::vector<config::schema::KeywordSignal>& signals) {
  for (const auto& signal : signals) {
    registry.add_evaluator(keyword::KeywordSignalEvaluator::from_config(signal));
  }
}

void register_language_evaluators(EvaluatorRegistry& registry,
                                  const std::vector<config::schema::LanguageSignal>& signals) {
  for (const auto& signal : signals) {
    registry.add_evaluator(language::LanguageSignalEvaluator::from_config(signal));
  }
}

void register_latency_evaluators(EvaluatorRegistry& registry,
                                 const std::vector<config::schema::LatencySignal>& signals) {
  for (const auto& signal : signals) {
    registry.add_evaluator(latency::LatencySignalEvaluator::from_config(signal));
  }
}

}  // namespace plovrek::signals
