#pragma once

#include <vector>

#include "config/schema/signals.hpp"
#include "signals/evaluator.hpp"

// Registration of the fact-check and user-feedback signals. Each signal builds its own classifier
// (model folders are resolved here, once per signal; models load on first use). They never fail:
// a signal whose model is unavailable fails each evaluation instead.
namespace plovrek::signals {

void register_fact_check_evaluators(EvaluatorRegistry& registry,
                                    const std::vector<config::schema::FactCheckSignal>& signals);

void register_user_feedback_evaluators(
    EvaluatorRegistry& registry, const std::vector<config::schema::UserFeedbackSignal>& signals);

}  // namespace plovrek::signals
