#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/schema/signals.hpp"
#include "signals/evaluator.hpp"

namespace plovrek::signals::latency {

// Whether a fast enough model is available: the best observed time per output token among the
// candidate models against `max_tpot`. Every shortfall is a non-matching result, never an error.
class LatencySignalEvaluator : public InlineSignalEvaluator {
 public:
  LatencySignalEvaluator(std::string_view configured_name, std::optional<double> max_tpot);
  static std::shared_ptr<LatencySignalEvaluator> from_config(
      const config::schema::LatencySignal& signal);

  std::string_view signal_name() const override { return name_; }
  std::string_view signal_type() const override { return "latency"; }
  EvaluationOutcome evaluate_inline(const SignalEvaluationContext& ctx) const override;

 private:
  std::string name_;
  std::optional<double> max_tpot_;
};

}  // namespace plovrek::signals::latency
