#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "config/schema/signals.hpp"
#include "signals/evaluator.hpp"
#include "signals/user_feedback_classifier.hpp"

namespace plovrek::signals::user_feedback {

// Matches when the follow-up message's feedback kind equals the signal's name ("satisfied",
// "need_clarification", "want_different", "wrong_answer"). All user-feedback signals of a request
// share one classification through the context's memo cell.
class UserFeedbackSignalEvaluator : public SignalEvaluator {
 public:
  // Builds its own classifier over the default model (threshold 0.7).
  static std::shared_ptr<UserFeedbackSignalEvaluator> from_config(
      const config::schema::UserFeedbackSignal& definition);

  UserFeedbackSignalEvaluator(std::string configured_name,
                              std::shared_ptr<const UserFeedbackClassifier> classifier);

  std::string_view signal_name() const override { return full_name_; }
  std::string_view signal_type() const override { return "user_feedback"; }
  boost::asio::awaitable<EvaluationOutcome> evaluate(
      const SignalEvaluationContext& ctx) const override;

 private:
  std::string full_name_;
  std::string configured_name_;
  std::shared_ptr<const UserFeedbackClassifier> classifier_;
};

}  // namespace plovrek::signals::user_feedback
