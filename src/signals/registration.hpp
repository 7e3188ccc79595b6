#pragma once

#include <vector>

#include "config/schema/signals.hpp"
#include "signals/evaluator.hpp"

// The registration functions of the cheap signal kinds; start-up calls keyword, then language,
// then latency, before the model-backed kinds.
namespace plovrek::signals {

void register_keyword_evaluators(EvaluatorRegistry& registry,
                                 const std::vector<config::schema::KeywordSignal>& signals);

void register_language_evaluators(EvaluatorRegistry& registry,
                                  const std::vector<config::schema::LanguageSignal>& signals);

void register_latency_evaluators(EvaluatorRegistry& registry,
                                 const std::vector<config::schema::LatencySignal>& signals);

}  // namespace plovrek::signals
