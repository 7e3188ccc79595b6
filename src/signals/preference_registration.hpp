#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/schema/config.hpp"
#include "config/schema/signals.hpp"
#include "models/caller/model_caller.hpp"
#include "models/registry/registry.hpp"
#include "signals/evaluator.hpp"
#include "signals/kinds.hpp"

namespace plovrek::signals {

// Builds one preference classifier over the registry, calling upstream through `model_caller`,
// for all preference signals and appends one evaluator per signal, in configuration order.
// Returns how many were registered; cannot fail.
std::size_t register_preference_evaluators_with_model_registry(
    EvaluatorRegistry& registry, const std::vector<config::schema::PreferenceSignal>& signals,
    std::shared_ptr<const models::ModelRegistry> model_registry, std::string model,
    bool prefer_max_completion_tokens, bool preference_confidence, bool structured_outputs,
    std::optional<std::uint64_t> classification_budget_ms,
    std::shared_ptr<models::ModelCaller> model_caller);

// The model that classifies preferences: defaults.preference_model, else defaults.default_model,
// else the first configured model.
std::string preference_model_name(const config::schema::Config& config);

// Start-up's registration of the configured preference signals over `inputs`' models and
// caller: nothing without signals; a warning to `inputs.log` when neither a preference nor a
// default model is set, and another, with nothing registered, when no model is configured.
void register_preference_evaluators(EvaluatorRegistry& registry,
                                    const config::schema::Config& config,
                                    const RegistrationInputs& inputs);

}  // namespace plovrek::signals
