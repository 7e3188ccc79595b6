#include "signals/preference_registration.hpp"

#include <utility>

#include "signals/preference/evaluator.hpp"
#include "signals/preference_classifier/classifier.hpp"

namespace plovrek::signals {

std::size_t register_preference_evaluators_with_model_registry(
    EvaluatorRegistry& registry, const std::vector<config::schema::PreferenceSignal>& signals,
    std::shared_ptr<const models::ModelRegistry> model_registry, std::string model,
    bool prefer_max_completion_tokens, bool preference_confidence, bool structured_outputs,
    std::optional<std::uint64_t> classification_budget_ms, utils::async::Executors executors) {
  using preference_classifier::PreferenceClassifier;
  auto built = PreferenceClassifier::new_with_preference(
                   std::move(model_registry), std::move(model), signals,
                   prefer_max_completion_tokens, std::move(executors))
                   .with_margin_confidence(preference_confidence);
  built.classification_budget_ms = classification_budget_ms;
  built.structured_outputs = structured_outputs;
  auto classifier = std::make_shared<const PreferenceClassifier>(std::move(built));
  for (const auto& definition : signals) {
    registry.add_evaluator(
        preference::PreferenceSignalEvaluator::from_config_with_classifier(definition, classifier));
  }
  return signals.size();
}

}  // namespace plovrek::signals
