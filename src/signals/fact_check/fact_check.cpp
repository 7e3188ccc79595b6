/*
 * Turns a fact-check verdict on the request text into a signal result. evaluate copies what it
 * needs from the evaluator and the context into a Call, and run asks the context's memo cell for
 * the verdict. If the cell is still empty, classify_once fills it by submitting the text to the
 * classifier's batch queue. Failures are kept in the cell as plain strings, so signals that share
 * it report the same error. Each signal then works out its own match from the shared label.
 */
#include "signals/fact_check/fact_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "metrics/collectors.hpp"
#include "signals/concurrency.hpp"

namespace plovrek::signals::fact_check {

namespace asio = boost::asio;

namespace {

constexpr float kThreshold = 0.7f;

using Memo = std::expected<FactCheckOutcome, std::string>;

// Parameters are taken by value: a coroutine keeps a reference parameter as a reference, which
// could dangle once the caller goes on while this one is suspended.
asio::awaitable<Memo> classify_once(std::shared_ptr<const FactCheckClassifier> classifier,
                                    std::string text,
                                    std::shared_ptr<utils::async::Semaphore> semaphore) {
  // Batched with the texts of other requests that wait for the gate at the same time.
  auto run_batch = [classifier](std::vector<std::string>& texts) {
    return classifier->classify_batch(texts);
  };
  auto joined =
      co_await classifier->queue().submit(std::move(semaphore), std::move(text), run_batch);
  // There are two layers of failure: the outer one means the queued task gave no result, the inner
  // one that the classifier failed this text. The message prefixes keep them apart.
  if (!joined) {
    co_return std::unexpected(
        fmt::format("fact check classification task failed: {}", joined.error()));
  }
  if (!*joined) {
    co_return std::unexpected(
        fmt::format("fact check classification failed: {}", (*joined).error()));
  }
  const FactCheckClassificationResult& result = **joined;
  co_return FactCheckOutcome{std::string(result.label()), result.confidence};
}

// A configured name other than these two matches neither label, so its signal yields an unmatched
// result rather than an error.
bool matches(std::string_view name, std::string_view label) {
  return (name == "needs_fact_check" && label == "FACT_CHECK_NEEDED") ||
         (name == "no_fact_check_needed" && label == "NO_FACT_CHECK_NEEDED");
}

struct Call {
  std::string full_name;
  std::string configured_name;
  std::shared_ptr<const FactCheckClassifier> classifier;
  std::shared_ptr<OutcomeCell<FactCheckOutcome>> cell;
  std::string text;
  std::string user_id;
  std::shared_ptr<utils::async::Semaphore> semaphore;
};

asio::awaitable<EvaluationOutcome> run(Call call) {
  // This lambda is not itself a coroutine. It copies its captures into the frame of classify_once,
  // so the closure may be destroyed before the classification ends.
  auto init = [classifier = call.classifier, text = call.text, semaphore = call.semaphore]() {
    return classify_once(classifier, text, semaphore);
  };
  const Memo memo = (co_await call.cell->get_or_init(std::move(init))).get();
  if (!memo) co_return std::unexpected(SignalEvaluationError::inference(memo.error()));
  // Recorded per evaluation, not per classification: two fact-check signals on one request record
  // the same verdict twice.
  metrics::collectors::observe_classification_confidence(memo->label, "fact_check", call.user_id,
                                                         static_cast<double>(memo->confidence));
  metrics::collectors::increment_classification(memo->label, "", call.user_id);
  // The score is the confidence in the verdict, whether or not the signal matches. With
  // NO_FACT_CHECK_NEEDED at 0.95, needs_fact_check scores 0.95 and is unmatched.
  SignalEvaluationResult result(std::move(call.full_name), std::clamp(memo->confidence, 0.0f, 1.0f),
                                matches(call.configured_name, memo->label));
  result = std::move(result).with_metadata("classifier_label", memo->label);
  result = std::move(result).with_metadata("classifier_confidence",
                                           fmt::format("{:.4f}", memo->confidence));
  co_return result;
}

}  // namespace

std::shared_ptr<FactCheckSignalEvaluator> FactCheckSignalEvaluator::from_config(
    const config::schema::FactCheckSignal& definition) {
  return std::make_shared<FactCheckSignalEvaluator>(
      definition.name, FactCheckClassifier::new_with_model_and_threshold(std::nullopt, kThreshold));
}

FactCheckSignalEvaluator::FactCheckSignalEvaluator(
    std::string configured_name, std::shared_ptr<const FactCheckClassifier> classifier)
    : full_name_("fact_check." + configured_name),
      configured_name_(std::move(configured_name)),
      classifier_(std::move(classifier)) {}

asio::awaitable<EvaluationOutcome> FactCheckSignalEvaluator::evaluate(
    const SignalEvaluationContext& ctx) const {
  // The task holds copies, so it does not depend on the registry's reference to this evaluator.
  // Named rather than a temporary of the co_await expression: g++ 12 destroys some of those
  // twice.
  Call call{full_name_,  configured_name_,       classifier_, ctx.fact_check_outcome, ctx.text,
            ctx.user_id, ctx.inference_semaphore};
  co_return co_await run(std::move(call));
}

}  // namespace plovrek::signals::fact_check
