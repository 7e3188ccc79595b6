/*
 * Registers the evaluators for preference signals, which all share one classifier. The start-up
 * entry point picks the model name, warns or gives up when none fits, and passes the settings from
 * the configuration defaults to the lower-level function, which builds the classifier and adds the
 * evaluators. The classifier is configured completely before it is shared, because the evaluators
 * hold it as const.
 */
#include "signals/preference_registration.hpp"

#include <cassert>
#include <utility>

#include "signals/preference/evaluator.hpp"
#include "signals/preference_classifier/classifier.hpp"

namespace plovrek::signals {

std::size_t register_preference_evaluators_with_model_registry(
    EvaluatorRegistry& registry, const std::vector<config::schema::PreferenceSignal>& signals,
    std::shared_ptr<const models::ModelRegistry> model_registry, std::string model,
    bool prefer_max_completion_tokens, bool preference_confidence, bool structured_outputs,
    std::optional<std::uint64_t> classification_budget_ms,
    std::shared_ptr<models::ModelCaller> model_caller) {
  using preference_classifier::PreferenceClassifier;
  auto built = PreferenceClassifier::new_with_model_caller(
                   std::move(model_registry), std::move(model), signals, std::move(model_caller),
                   prefer_max_completion_tokens)
                   .with_margin_confidence(preference_confidence);
  built.classification_budget_ms = classification_budget_ms;
  built.structured_outputs = structured_outputs;
  // Shared ownership keeps the classifier alive as long as an evaluator holds it.
  auto classifier = std::make_shared<const PreferenceClassifier>(std::move(built));
  for (const auto& definition : signals) {
    registry.add_evaluator(
        preference::PreferenceSignalEvaluator::from_config_with_classifier(definition, classifier));
  }
  return signals.size();
}

// A set name is returned without checking it against the configured models, and an empty one is
// not skipped in favour of the next choice. An empty result means that no model is available.
std::string preference_model_name(const config::schema::Config& config) {
  if (config.defaults.preference_model) return *config.defaults.preference_model;
  if (config.defaults.default_model) return *config.defaults.default_model;
  if (!config.models.empty()) return config.models.front().name;
  return {};
}

void register_preference_evaluators(EvaluatorRegistry& registry,
                                    const config::schema::Config& config,
                                    const RegistrationInputs& inputs) {
  if (config.signals.preference.empty()) return;
  const auto& defaults = config.defaults;
  // Tested before the name is resolved, so a configuration with no models at all logs this warning
  // and the next one.
  if (!defaults.preference_model && !defaults.default_model) {
    inputs.log.warn("No model available for preference classification, using first model");
  }
  auto model = preference_model_name(config);
  if (model.empty()) {
    inputs.log.warn("Skipping preference evaluators: no model available");
    return;
  }
  // Placed after the early returns, so a configuration without preference signals or without a
  // model needs neither pointer.
  assert(inputs.model_registry && inputs.model_caller);
  register_preference_evaluators_with_model_registry(
      registry, config.signals.preference, inputs.model_registry, model,
      config::schema::prefer_max_completion_tokens(defaults),
      config::schema::preference_confidence(defaults),
      config::schema::preference_structured_outputs(defaults),
      defaults.preference_classification_budget_ms, inputs.model_caller);
}

}  // namespace plovrek::signals
