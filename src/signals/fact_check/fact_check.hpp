#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "config/schema/signals.hpp"
#include "signals/evaluator.hpp"
#include "signals/fact_check_classifier.hpp"

namespace plovrek::signals::fact_check {

// Matches when the request text's fact-check verdict is the one the signal's name asks for
// ("needs_fact_check", "no_fact_check_needed"). All fact-check signals of a request share one
// classification through the context's memo cell.
class FactCheckSignalEvaluator : public SignalEvaluator {
 public:
  // Builds its own classifier over the default model (threshold 0.7).
  static std::shared_ptr<FactCheckSignalEvaluator> from_config(
      const config::schema::FactCheckSignal& definition);

  FactCheckSignalEvaluator(std::string configured_name,
                           std::shared_ptr<const FactCheckClassifier> classifier);

  std::string_view signal_name() const override { return full_name_; }
  std::string_view signal_type() const override { return "fact_check"; }
  boost::asio::awaitable<EvaluationOutcome> evaluate(
      const SignalEvaluationContext& ctx) const override;

 private:
  std::string full_name_;
  std::string configured_name_;
  std::shared_ptr<const FactCheckClassifier> classifier_;
};

}  // namespace plovrek::signals::fact_check
