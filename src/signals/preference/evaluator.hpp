#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/schema/signals.hpp"
#include "signals/evaluator.hpp"
#include "signals/preference_classifier/classifier.hpp"

namespace plovrek::signals::preference {

// One configured preference route. Matched when the preference model, asked once per request
// for all preference signals together, picks this route.
class PreferenceSignalEvaluator : public SignalEvaluator {
 public:
  static std::shared_ptr<PreferenceSignalEvaluator> from_config_with_classifier(
      const config::schema::PreferenceSignal& definition,
      std::shared_ptr<const preference_classifier::PreferenceClassifier> classifier);

  std::string_view signal_name() const override { return full_name_; }
  std::string_view signal_type() const override { return "preference"; }
  boost::asio::awaitable<EvaluationOutcome> evaluate(
      const SignalEvaluationContext& ctx) const override;

  // The result for a memoised outcome; records the two classification metrics.
  SignalEvaluationResult evaluate_outcome(const PreferenceOutcome& outcome,
                                          std::string_view user_id) const;

 private:
  PreferenceSignalEvaluator() = default;

  std::string full_name_;  // "preference.{name}"
  std::string name_;
  std::optional<std::string> description_;
  std::shared_ptr<const preference_classifier::PreferenceClassifier> classifier_;
};

// The memo cell's text for a failed classification: the kind label, U+001F, then
// "preference classification failed: " and the error's own message.
std::string encode_classification_error(const SignalEvaluationError& error);
// The error back from that text; without a separator the whole text is an inference message.
SignalEvaluationError decode_classification_error(std::string_view text);

}  // namespace plovrek::signals::preference
