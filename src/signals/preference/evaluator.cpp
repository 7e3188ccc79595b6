/*
 * Classifies a request's preference text through a shared memo cell and lets each evaluator judge
 * the outcome against its own route. evaluate gathers copies of its inputs, run obtains the memo
 * with classify_once as its initialiser, and evaluate_outcome turns the chosen route into a score
 * and a match. Failures are memoised as well, as text that the encode and decode functions
 * translate.
 */
#include "signals/preference/evaluator.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "metrics/collectors.hpp"

namespace plovrek::signals::preference {
namespace {

namespace asio = boost::asio;
using preference_classifier::PreferenceClassifier;
using Memo = std::expected<PreferenceOutcome, std::string>;

// None of the kind labels that decoding recognises contains this control character, so the first
// one found ends the label, even if the message holds another.
constexpr char kSeparator = '\x1f';

// Parameters are taken by value because the coroutine frame must own them across each suspension.
asio::awaitable<Memo> classify_once(
    std::shared_ptr<const PreferenceClassifier> classifier, std::string text,
    std::shared_ptr<utils::async::Mutex<std::vector<ExternalCallUsage>>> external_calls) {
  auto classified = co_await classifier->classify(std::move(text));
  if (!classified) co_return std::unexpected(encode_classification_error(classified.error()));
  // Usage is recorded inside the memoised call, so evaluators that reuse the memo do not add the
  // same tokens again. A failed call has already returned and records nothing.
  if (classified->usage && external_calls) {
    auto calls = co_await external_calls->lock();
    calls->push_back(ExternalCallUsage{classifier->model(), classified->usage->prompt_tokens,
                                       classified->usage->completion_tokens});
  }
  co_return PreferenceOutcome{std::move(classified->route), std::move(classified->second_route),
                              classified->confidence};
}

asio::awaitable<EvaluationOutcome> run(
    std::shared_ptr<const PreferenceSignalEvaluator> self,
    std::shared_ptr<const PreferenceClassifier> classifier,
    std::shared_ptr<OutcomeCell<PreferenceOutcome>> cell, std::string text, std::string user_id,
    std::shared_ptr<utils::async::Mutex<std::vector<ExternalCallUsage>>> external_calls) {
  // The lambda is not itself a coroutine: it passes copies into classify_once, whose frame owns
  // them, so the returned awaitable does not depend on the lambda's captures.
  auto init = [classifier, text = std::move(text), external_calls]() {
    return classify_once(classifier, text, external_calls);
  };
  // Copied out, so the cell's value stays intact for the other evaluators of the request.
  const Memo memo = (co_await cell->get_or_init(std::move(init))).get();
  if (!memo) co_return std::unexpected(decode_classification_error(memo.error()));
  co_return self->evaluate_outcome(*memo, user_id);
}

}  // namespace

// The label is stored beside the message because the memo's error type is a plain string. Label
// `timeout` with message `no reply` becomes `timeout`, the separator, then `preference
// classification failed: no reply`.
std::string encode_classification_error(const SignalEvaluationError& error) {
  std::string text(error.metric_label());
  text.push_back(kSeparator);
  text.append("preference classification failed: ");
  text.append(error.message());
  return text;
}

SignalEvaluationError decode_classification_error(std::string_view text) {
  const std::size_t separator = text.find(kSeparator);
  if (separator == std::string_view::npos)
    return SignalEvaluationError::inference(std::string(text));
  // Only the label selects the error kind; one not listed below becomes an inference error. The
  // message keeps the wording added while encoding, so it is longer than the original error's
  // message.
  const std::string_view kind = text.substr(0, separator);
  std::string message(text.substr(separator + 1));
  if (kind == "timeout") return SignalEvaluationError::timeout(std::move(message));
  if (kind == "invalid_context") return SignalEvaluationError::invalid_context(std::move(message));
  if (kind == "duplicate_signal")
    return SignalEvaluationError::duplicate_signal(std::move(message));
  return SignalEvaluationError::inference(std::move(message));
}

std::shared_ptr<PreferenceSignalEvaluator> PreferenceSignalEvaluator::from_config_with_classifier(
    const config::schema::PreferenceSignal& definition,
    std::shared_ptr<const PreferenceClassifier> classifier) {
  std::shared_ptr<PreferenceSignalEvaluator> evaluator(new PreferenceSignalEvaluator());
  // A definition named `billing` reports as `preference.billing`, while the bare name is kept for
  // comparison with the model's label.
  evaluator->full_name_ = fmt::format("preference.{}", definition.name);
  evaluator->name_ = definition.name;
  evaluator->description_ = definition.description;
  evaluator->classifier_ = std::move(classifier);
  return evaluator;
}

SignalEvaluationResult PreferenceSignalEvaluator::evaluate_outcome(const PreferenceOutcome& outcome,
                                                                   std::string_view user_id) const {
  metrics::collectors::observe_classification_confidence(outcome.label, "preference", user_id,
                                                         static_cast<double>(outcome.confidence));
  metrics::collectors::increment_classification(outcome.label, outcome.runner_up.value_or(""),
                                                user_id);
  // Only the score is clamped; the metric and the metadata keep the raw value. A confidence of 1.2
  // scores 1.0 but is written as `1.2000`.
  const float score = std::clamp(outcome.confidence, 0.0f, 1.0f);
  // The score is the confidence in whichever route was picked, so a 0.9 for another route still
  // scores 0.9 here, unmatched. Callers must check the match flag as well.
  SignalEvaluationResult result(full_name_, score, outcome.label == name_);
  result = std::move(result).with_metadata("classifier_label", outcome.label);
  result = std::move(result).with_metadata("classifier_confidence",
                                           fmt::format("{:.4f}", outcome.confidence));
  return result;
}

asio::awaitable<EvaluationOutcome> PreferenceSignalEvaluator::evaluate(
    const SignalEvaluationContext& ctx) const {
  // The task keeps its own copies, independent of the context and the registry's reference.
  auto self = std::make_shared<const PreferenceSignalEvaluator>(*this);
  // The fallback applies only when no preference context is set; one that is set but empty is used
  // as it is.
  std::string text = ctx.preference_context.value_or(ctx.text);
  co_return co_await run(std::move(self), classifier_, ctx.preference_outcome, std::move(text),
                         ctx.user_id, ctx.external_calls);
}

}  // namespace plovrek::signals::preference
