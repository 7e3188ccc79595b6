/*
 * Evaluates a user-feedback signal by classifying a message and comparing the resulting label with
 * the signal's configured name. evaluate picks the text and packs what it needs into a Call; run
 * gets the outcome through the context's cell and builds the result. When the cell needs a value,
 * classify_once submits the text to the classifier's batching queue under the inference semaphore.
 * The outcome holds the label and confidence, not a match, so signals with different names can
 * share it.
 */
#include "signals/user_feedback/user_feedback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "signals/concurrency.hpp"

namespace plovrek::signals::user_feedback {

namespace asio = boost::asio;

namespace {

constexpr float kThreshold = 0.7f;

using Memo = std::expected<UserFeedbackOutcome, std::string>;

// The parameters are taken by value so that they live in the coroutine frame while it is
// suspended; references could dangle by the time the batch has run.
asio::awaitable<Memo> classify_once(std::shared_ptr<const UserFeedbackClassifier> classifier,
                                    std::string text,
                                    std::shared_ptr<utils::async::Semaphore> semaphore) {
  // Batched with the texts of other requests that wait for the gate at the same time.
  auto run_batch = [classifier](std::vector<std::string>& texts) {
    return classifier->classify_batch(texts);
  };
  auto joined =
      co_await classifier->queue().submit(std::move(semaphore), std::move(text), run_batch);
  // Two layers can fail: the outer one is the queued task itself, the inner one is the
  // classification of this text. Both become a plain message, which run turns into an inference
  // error.
  if (!joined) {
    co_return std::unexpected(
        fmt::format("user feedback classification task failed: {}", joined.error()));
  }
  if (!*joined) {
    co_return std::unexpected(
        fmt::format("user feedback classification failed: {}", (*joined).error()));
  }
  const UserFeedbackClassificationResult& result = **joined;
  co_return UserFeedbackOutcome{std::string(user_feedback_label(result.kind)), result.confidence};
}

// Equality alone is not enough: the name must also be one of the four known kinds. A signal
// configured with another name still evaluates but does not match.
bool matches(std::string_view name, std::string_view label) {
  constexpr std::array<std::string_view, 4> kNames = {"satisfied", "need_clarification",
                                                      "want_different", "wrong_answer"};
  return name == label && std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

struct Call {
  std::string full_name;
  std::string configured_name;
  std::shared_ptr<const UserFeedbackClassifier> classifier;
  std::shared_ptr<OutcomeCell<UserFeedbackOutcome>> cell;
  std::string text;
  std::shared_ptr<utils::async::Semaphore> semaphore;
};

asio::awaitable<EvaluationOutcome> run(Call call) {
  // Copies the fields instead of moving them, since `call` is still used below. classify_once
  // takes its own copies in turn, so its coroutine does not depend on this lambda staying alive.
  auto init = [classifier = call.classifier, text = call.text, semaphore = call.semaphore]() {
    return classify_once(classifier, text, semaphore);
  };
  const Memo memo = (co_await call.cell->get_or_init(std::move(init))).get();
  if (!memo) co_return std::unexpected(SignalEvaluationError::inference(memo.error()));
  // The confidence belongs to the predicted label, not to the configured name. A "satisfied"
  // signal can therefore report 0.9 and no match when the label is "wrong_answer".
  SignalEvaluationResult result(std::move(call.full_name), std::clamp(memo->confidence, 0.0f, 1.0f),
                                matches(call.configured_name, memo->label));
  // The metadata is added whether or not the name matched, so a non-match still shows which label
  // was predicted.
  result = std::move(result).with_metadata("classifier_label", memo->label);
  result = std::move(result).with_metadata("classifier_confidence",
                                           fmt::format("{:.4f}", memo->confidence));
  co_return result;
}

}  // namespace

std::shared_ptr<UserFeedbackSignalEvaluator> UserFeedbackSignalEvaluator::from_config(
    const config::schema::UserFeedbackSignal& definition) {
  return std::make_shared<UserFeedbackSignalEvaluator>(
      definition.name,
      UserFeedbackClassifier::new_with_model_and_threshold(std::nullopt, kThreshold));
}

// full_name_ is declared before configured_name_ and so is initialised first, while the parameter
// still holds its text. Swapping the two members would build the full name from a moved-from
// string.
UserFeedbackSignalEvaluator::UserFeedbackSignalEvaluator(
    std::string configured_name, std::shared_ptr<const UserFeedbackClassifier> classifier)
    : full_name_("user_feedback." + configured_name),
      configured_name_(std::move(configured_name)),
      classifier_(std::move(classifier)) {}

asio::awaitable<EvaluationOutcome> UserFeedbackSignalEvaluator::evaluate(
    const SignalEvaluationContext& ctx) const {
  // The follow-up message is the input whenever there is one, even a blank one.
  std::string text = ctx.follow_up_message ? *ctx.follow_up_message : ctx.text;
  // Named rather than a temporary of the co_await expression: g++ 12 destroys some of those
  // twice.
  Call call{full_name_,      configured_name_,       classifier_, ctx.user_feedback_outcome,
            std::move(text), ctx.inference_semaphore};
  co_return co_await run(std::move(call));
}

}  // namespace plovrek::signals::user_feedback
