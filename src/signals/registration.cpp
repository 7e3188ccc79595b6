#include "signals/registration.hpp"

#include "signals/keyword.hpp"

namespace plovrek::signals {

void register_keyword_evaluators(EvaluatorRegistry& registry,
                                 const std::vector<config::schema::KeywordSignal>& signals) {
  for (const auto& signal : signals) {
    registry.add_evaluator(keyword::KeywordSignalEvaluator::from_config(signal));
  }
}

}  // namespace plovrek::signals
