/*
 * Builds one evaluator per configured fact-check or user-feedback signal and hands it to the
 * registry, in configuration order; an empty list adds nothing, and entries with equal names are
 * each built and passed on.
 */
#include "signals/feedback_registration.hpp"

#include "signals/fact_check/fact_check.hpp"
#include "signals/user_feedback/user_feedback.hpp"

namespace plovrek::signals {

void register_fact_check_evaluators(EvaluatorRegistry& registry,
                                    const std::vector<config::schema::FactCheckSignal>& signals) {
  for (const auto& signal : signals) {
    registry.add_evaluator(fact_check::FactCheckSignalEvaluator::from_config(signal));
  }
}

void register_user_feedback_evaluators(
    EvaluatorRegistry& registry, const std::vector<config::schema::UserFeedbackSignal>& signals) {
  for (const auto& signal : signals) {
    registry.add_evaluator(user_feedback::UserFeedbackSignalEvaluator::from_config(signal));
  }
}

}  // namespace plovrek::signals
