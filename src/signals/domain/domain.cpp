/*
 * Decides whether a request's text belongs to a configured domain by comparing the classifier's
 * label with the domain's name and categories. A factory validates the definition and builds the
 * evaluator. Evaluation then goes through the request's memo cell, so the domain signals of one
 * request share a single classification, which is itself queued for batching with other requests.
 * Each evaluator then applies its own names and threshold to that shared outcome. Labels are
 * compared only in normalized form, so case, spacing and punctuation do not matter.
 */
#include "signals/domain/domain.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "metrics/collectors.hpp"
#include "signals/concurrency.hpp"
#include "utils/log.hpp"
#include "utils/lowercase.hpp"
#include "utils/white_space.hpp"

namespace plovrek::signals::domain {

namespace asio = boost::asio;

namespace {

inline const utils::log::Logger kLog{"plovrek::signals::domain"};

// Letter and other numbers count besides decimal digits, so characters such as a Roman numeral or
// a superscript two stay inside a word. The underscore does not count and therefore separates
// words.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// The lower-cased, trimmed text split at every non-alphanumeric character, empty parts dropped.
std::vector<std::string> words(std::string_view text) {
  const std::string lower = utils::to_lower_full(utils::trim_white_space(text));
  std::vector<std::string> out;
  std::string current;
  std::int32_t i = 0;
  // The ICU macro below works with 32-bit signed offsets, hence the narrowing.
  const auto length = static_cast<std::int32_t>(lower.size());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Advances i past one code point and sets c negative for malformed UTF-8, which then acts as a
    // separator like punctuation does.
    U8_NEXT(lower.data(), i, length, c);
    if (c >= 0 && is_alphanumeric(c)) {
      current.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string format4(float value) { return fmt::format("{:.4f}", value); }

}  // namespace

// Both "Computer Science" and "computer_science" split into the same two words and come out as
// "computer_science", which is what makes configured names comparable with model labels. Text
// without any alphanumeric character gives an empty string.
std::string normalize_category_label(std::string_view text) {
  return fmt::format("{}", fmt::join(words(text), "_"));
}

std::string generate_domain_name_from_examples(const std::vector<std::string>& examples) {
  if (examples.empty()) return "domain";
  auto parts = words(examples.front());
  if (parts.size() > 3) parts.resize(3);
  // An example made only of punctuation, such as "!!!", is not blank but still yields no words.
  if (parts.empty()) return "domain";
  return fmt::format("{}", fmt::join(parts, "_"));
}

std::expected<std::shared_ptr<DomainSignalEvaluator>, SignalEvaluationError>
DomainSignalEvaluator::from_config(const config::schema::DomainSignal& definition,
                                   std::shared_ptr<const ClassifierModelState> classifier,
                                   std::optional<float> classifier_threshold) {
  std::vector<std::string> examples = definition.examples;
  // Without explicit examples, the description, the name and the categories stand in for them, in
  // that order. The order matters because a missing name is generated from the first entry.
  if (examples.empty()) {
    if (definition.description && !utils::is_blank(*definition.description)) {
      examples.emplace_back(utils::trim_white_space(*definition.description));
    }
    if (!utils::is_blank(definition.name)) examples.push_back(definition.name);
    for (const auto& category : definition.mmlu_categories) examples.push_back(category);
  }
  if (examples.empty()) {
    return std::unexpected(SignalEvaluationError::invalid_context(
        "domain signal must define examples, description, or mmlu_categories"));
  }
  for (const auto& example : examples) {
    if (utils::is_blank(example)) {
      return std::unexpected(SignalEvaluationError::invalid_context(
          "domain signal cannot have empty example phrases"));
    }
  }
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  std::shared_ptr<DomainSignalEvaluator> evaluator(new DomainSignalEvaluator());
  // A name that is not blank is kept exactly as configured, without trimming or normalizing. It
  // appears in this form in the signal name and the metadata.
  evaluator->name_ = utils::is_blank(definition.name) ? generate_domain_name_from_examples(examples)
                                                      : definition.name;
  evaluator->full_name_ = "domain." + evaluator->name_;
  // Later code dereferences the classifier without a check, so no evaluator may leave this
  // function without one.
  if (!classifier) {
    return std::unexpected(SignalEvaluationError::invalid_context(
        "domain classifier is not configured (set classifier.category_model)"));
  }
  evaluator->examples_ = std::move(examples);
  evaluator->mmlu_categories_ = definition.mmlu_categories;
  evaluator->threshold_ = definition.threshold;
  evaluator->classifier_threshold_ = classifier_threshold;
  evaluator->classifier_ = std::move(classifier);
  // NaN stays NaN through clamp's comparisons; fall back to the default instead.
  const float configured = definition.threshold.value_or(0.5f);
  evaluator->default_threshold_ =
      configured == configured ? std::clamp(configured, 0.0f, 1.0f) : 0.5f;
  return evaluator;
}

// The signal's own threshold wins over the one shared through the classifier configuration. With
// neither set, the default is 0.5.
float DomainSignalEvaluator::effective_threshold() const {
  if (threshold_) return *threshold_;
  if (classifier_threshold_) return *classifier_threshold_;
  return default_threshold_;
}

SignalEvaluationResult DomainSignalEvaluator::evaluate_outcome(const ClassifierOutcome& outcome,
                                                               std::string_view text,
                                                               std::string_view user_id) const {
  // Recorded with the raw label and before any matching, so classifications that trigger no signal
  // are counted too.
  metrics::collectors::increment_classification(outcome.label, "", user_id);
  metrics::collectors::observe_classification_confidence(outcome.label, "domain", user_id,
                                                         static_cast<double>(outcome.confidence));
  const std::string label = normalize_category_label(outcome.label);
  // The name and the categories are alternatives: either one equal to the label is enough. They
  // are kept apart because the metadata reports each of them.
  const bool name_matches = normalize_category_label(name_) == label;
  const bool category_matches =
      std::any_of(mmlu_categories_.begin(), mmlu_categories_.end(),
                  [&](const std::string& c) { return normalize_category_label(c) == label; });
  const bool matches = name_matches || category_matches;
  kLog.debug("Domain signal evaluation",
             {{"payload_len", std::to_string(text.size())},
              {"classification_category", outcome.label},
              {"domain_name", name_},
              {"domain_name_matches", name_matches ? "true" : "false"},
              {"mmlu_categories", fmt::format("{}", mmlu_categories_)},
              {"mmlu_category_matches", category_matches ? "true" : "false"},
              {"category_matches", matches ? "true" : "false"}});
  const float threshold = effective_threshold();
  // The threshold is inclusive. With a threshold of 0.6, a matching label at confidence 0.62
  // triggers, while a label that does not match stays untriggered at any confidence.
  const bool matched = outcome.confidence >= threshold && matches;
  kLog.debug(
      fmt::format("Domain signal final result - signal_name: '{}', triggered: {}, "
                  "confidence: {:.4f}, effective_threshold: {:.4f}",
                  full_name_, matched, outcome.confidence, threshold));
  // The confidence is the classifier's own, even when the label belongs to another domain, so a
  // high score alone does not mean a match.
  SignalEvaluationResult result(full_name_, outcome.confidence, matched);
  result = std::move(result).with_metadata("domain", name_);
  // Rounding affects only the text. A confidence of 0.59996 is shown as 0.6000 but still fails a
  // threshold of 0.6.
  result = std::move(result).with_metadata("threshold", format4(threshold));
  if (!mmlu_categories_.empty()) {
    result = std::move(result).with_metadata("mmlu_categories",
                                             fmt::format("{}", fmt::join(mmlu_categories_, ",")));
  }
  result = std::move(result).with_metadata("domain_name_matches", name_matches ? "true" : "false");
  result =
      std::move(result).with_metadata("mmlu_category_matches", category_matches ? "true" : "false");
  result = std::move(result).with_metadata("mmlu_label", outcome.label);
  result = std::move(result).with_metadata("mmlu_confidence", format4(outcome.confidence));
  result = std::move(result).with_metadata("mmlu_mapping_version", classifier_->mapping_version());
  result = std::move(result).with_metadata("mmlu_class_index", std::to_string(outcome.class_index));
  return result;
}

namespace {

using Memo = std::expected<ClassifierOutcome, std::string>;

// The parameters are taken by value so that they live in the coroutine frame while it waits.
// Errors are flattened to strings because that is the form the memo cell stores.
asio::awaitable<Memo> classify_once(std::shared_ptr<const ClassifierModelState> classifier,
                                    std::string text,
                                    std::shared_ptr<utils::async::Semaphore> semaphore) {
  // Batched with the texts of other requests that wait for the gate at the same time.
  auto run_batch = [classifier](std::vector<std::string>& texts) {
    return classifier->classify_batch(texts);
  };
  auto joined =
      co_await classifier->queue().submit(std::move(semaphore), std::move(text), run_batch);
  // There are two layers of failure: the outer one means the job itself did not complete, the
  // inner one that the classifier reported an error.
  if (!joined) co_return std::unexpected(std::string("classifier evaluation task join failed"));
  if (!*joined) co_return std::unexpected((*joined).error().to_string());
  const ClassificationResult& result = **joined;
  co_return ClassifierOutcome{result.label, result.class_index, result.confidence};
}

asio::awaitable<EvaluationOutcome> run(std::shared_ptr<const DomainSignalEvaluator> self,
                                       std::shared_ptr<const ClassifierModelState> classifier,
                                       std::shared_ptr<OutcomeCell<ClassifierOutcome>> cell,
                                       std::string text, std::string user_id,
                                       std::shared_ptr<utils::async::Semaphore> semaphore) {
  // The closure owns copies, since the text is needed again below for the result and the
  // classification may suspend.
  auto init = [classifier, text, semaphore]() {
    return classify_once(classifier, text, semaphore);
  };
  // Copies the memo out of the cell. A failed classification is also held there as a value, so
  // each signal turns it into its own error below.
  const Memo memo = (co_await cell->get_or_init(std::move(init))).get();
  if (!memo) co_return std::unexpected(SignalEvaluationError::inference(memo.error()));
  co_return self->evaluate_outcome(*memo, text, user_id);
}

}  // namespace

asio::awaitable<EvaluationOutcome> DomainSignalEvaluator::evaluate(
    const SignalEvaluationContext& ctx) const {
  // A copy of this evaluator keeps the task independent of the registry's reference.
  auto self = std::make_shared<const DomainSignalEvaluator>(*this);
  co_return co_await run(std::move(self), classifier_, ctx.domain_outcome, ctx.text, ctx.user_id,
                         ctx.inference_semaphore);
}

}  // namespace plovrek::signals::domain
