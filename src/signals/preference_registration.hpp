#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/schema/signals.hpp"
#include "models/registry/registry.hpp"
#include "signals/evaluator.hpp"
#include "utils/async/executors.hpp"

namespace plovrek::signals {

// Builds one preference classifier over the registry (with its own HTTP caller on `executor`)
// for all preference signals and appends one evaluator per signal, in configuration order.
// Returns how many were registered; cannot fail.
std::size_t register_preference_evaluators_with_model_registry(
    EvaluatorRegistry& registry, const std::vector<config::schema::PreferenceSignal>& signals,
    std::shared_ptr<const models::ModelRegistry> model_registry, std::string model,
    bool prefer_max_completion_tokens, bool preference_confidence, bool structured_outputs,
    std::optional<std::uint64_t> classification_budget_ms, utils::async::Executors executors);

}  // namespace plovrek::signals
