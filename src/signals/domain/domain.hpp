#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema/signals.hpp"
#include "signals/classifier.hpp"
#include "signals/evaluator.hpp"

namespace plovrek::signals::domain {

// Matches the domain classifier's category against one configured domain. All domain signals of
// a request share one classification through the context's domain memo cell.
class DomainSignalEvaluator : public SignalEvaluator {
 public:
  static std::expected<std::shared_ptr<DomainSignalEvaluator>, SignalEvaluationError> from_config(
      const config::schema::DomainSignal& definition,
      std::shared_ptr<const ClassifierModelState> classifier,
      std::optional<float> classifier_threshold);

  std::string_view signal_name() const override { return full_name_; }
  std::string_view signal_type() const override { return "domain"; }
  boost::asio::awaitable<EvaluationOutcome> evaluate(
      const SignalEvaluationContext& ctx) const override;

  // The result for one classification; logs and metrics included.
  SignalEvaluationResult evaluate_outcome(const ClassifierOutcome& outcome, std::string_view text,
                                          std::string_view user_id) const;

  const std::string& name() const { return name_; }
  const std::vector<std::string>& examples() const { return examples_; }
  float effective_threshold() const;

 private:
  DomainSignalEvaluator() = default;

  std::string full_name_;
  std::string name_;
  std::vector<std::string> examples_;
  std::vector<std::string> mmlu_categories_;
  std::optional<float> threshold_;
  std::optional<float> classifier_threshold_;
  std::shared_ptr<const ClassifierModelState> classifier_;
  float default_threshold_ = 0.5f;
};

// White_Space trimmed, lower-cased, every run of non-alphanumerics one "_", no "_" at the ends.
std::string normalize_category_label(std::string_view text);
// The first three alphanumeric words of the first example, joined with "_"; "domain" when none.
std::string generate_domain_name_from_examples(const std::vector<std::string>& examples);

}  // namespace plovrek::signals::domain
