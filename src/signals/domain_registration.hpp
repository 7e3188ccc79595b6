#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "config/schema/classifier.hpp"
#include "config/schema/signals.hpp"
#include "signals/evaluator.hpp"

namespace plovrek::signals {

// Builds one classifier for all domain signals and appends one evaluator per signal. Returns
// how many were registered (0 without a category model, after a warning). Blocking: it reads
// the mapping and may fetch the model files.
std::expected<std::size_t, SignalEvaluationError> register_domain_evaluators(
    EvaluatorRegistry& registry, const std::vector<config::schema::DomainSignal>& signals,
    const std::optional<config::schema::CategoryModelConfig>& category_model);

}  // namespace plovrek::signals
