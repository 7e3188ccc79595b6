/*
 * Classifies a feedback message into one of four kinds with a sequence-classification model.
 * UserFeedbackClassifier is the outer layer and may have no model; it passes work to
 * UserFeedbackClassifierModelState, which obtains the model through its slot. Single and batch
 * calls both turn a predicted class and probability into a result with decide_user_feedback, which
 * applies the label order and the threshold. Blank text counts as satisfied and needs no model.
 */
#include "signals/user_feedback_classifier.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "signals/classifier_assets.hpp"
#include "utils/white_space.hpp"

namespace plovrek::signals {

namespace {

// user_feedback_label indexes this by the enum's value, and the casts in decide_user_feedback go
// the other way, so the order must stay that of UserFeedbackKind.
constexpr std::array<std::string_view, 4> kLabels = {"satisfied", "need_clarification",
                                                     "want_different", "wrong_answer"};

constexpr UserFeedbackClassificationResult kBlankFeedbackResult{1.0f, UserFeedbackKind::Satisfied};

}  // namespace

std::string_view user_feedback_label(UserFeedbackKind kind) {
  return kLabels[static_cast<std::size_t>(kind)];
}

// A substring test, so longer type names containing either spelling also count. It is
// case-sensitive, and a missing or non-string model_type gives false.
bool is_user_feedback_modernbert(const nlohmann::json& config) {
  if (!config.is_object()) return false;
  const auto type = config.find("model_type");
  if (type == config.end() || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  return text.find("modernbert") != std::string::npos ||
         text.find("modern_bert") != std::string::npos;
}

// Maps the model's class numbers to positions in kLabels. If id2label gives "0" as "WRONG_ANSWER"
// and "1" as "SATISFIED", the order starts 3, 0. The keys must run from "0" without gaps, and one
// unknown label rejects the whole map, so a partial order is not returned.
std::optional<std::vector<std::uint32_t>> build_label_order(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  const auto id2label = config.find("id2label");
  if (id2label == config.end() || !id2label->is_object()) return std::nullopt;
  std::vector<std::uint32_t> order;
  for (std::size_t i = 0; i < id2label->size(); ++i) {
    const auto entry = id2label->find(std::to_string(i));
    if (entry == id2label->end() || !entry->is_string()) return std::nullopt;
    std::string label = entry->get<std::string>();
    std::transform(label.begin(), label.end(), label.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto found = std::find(kLabels.begin(), kLabels.end(), label);
    if (found == kLabels.end()) return std::nullopt;
    order.push_back(static_cast<std::uint32_t>(found - kLabels.begin()));
  }
  // An empty id2label gives an empty order rather than nullopt; decide_user_feedback then falls
  // back to the raw index.
  return order;
}

// The class count has to agree with the entries of kLabels. Adding a kind means changing the enum,
// kLabels, this count and the name list in user_feedback.cpp together.
const SequenceClassifierSpec kUserFeedbackSpec{
    .subject = "user feedback",
    .classes = 4,
    .is_modernbert = is_user_feedback_modernbert,
    .bert_config_with_defaults = false,
    .bert_layouts = {{"", "pooler.dense", "classifier"}},
    .classifier_noun = "classifier",
    .modernbert_parse_message = "failed to parse modernbert config: {}",
    .default_labels = {kLabels.begin(), kLabels.end()},
    .label_order = build_label_order,
};

UserFeedbackClassificationResult decide_user_feedback(
    std::uint32_t index, float probability, float threshold,
    const std::optional<std::vector<std::uint32_t>>& label_order) {
  // The label order is tried first, then the index itself as a position in kLabels. An index
  // outside both stays Satisfied.
  UserFeedbackKind kind = UserFeedbackKind::Satisfied;
  if (label_order && index < label_order->size()) {
    kind = static_cast<UserFeedbackKind>((*label_order)[index]);
  } else if (index < kLabels.size()) {
    kind = static_cast<UserFeedbackKind>(index);
  }
  const float q = std::clamp(probability, 0.0f, 1.0f);
  UserFeedbackClassificationResult result;
  // A prediction below the threshold falls back to Satisfied. At threshold 0.7, wrong_answer at
  // 0.55 becomes satisfied with 1 - 0.55 = 0.45, the probability left for the other classes, while
  // satisfied at 0.55 keeps 0.55. A probability equal to the threshold keeps its kind.
  if (q < threshold) {
    result = {kind == UserFeedbackKind::Satisfied ? q : 1.0f - q, UserFeedbackKind::Satisfied};
  } else {
    result = {q, kind};
  }
  result.confidence = std::clamp(result.confidence, 0.0f, 1.0f);
  return result;
}

UserFeedbackClassifierModelState::UserFeedbackClassifierModelState(
    std::filesystem::path model_dir, float threshold, SequenceClassifierState::Loader loader,
    SequenceClassifierState::Clock clock)
    : slot_(std::move(model_dir), kUserFeedbackSpec, std::move(loader), std::move(clock)),
      threshold_(threshold) {}

ClassifierResult<UserFeedbackClassificationResult> UserFeedbackClassifierModelState::classify(
    std::string_view text) const {
  const std::string_view trimmed = utils::trim_white_space(text);
  // Answered before ensure_model, so blank text does not cause a model load or report a load
  // error.
  if (trimmed.empty()) return kBlankFeedbackResult;
  auto model = slot_.ensure_model();
  if (!model) return std::unexpected(model.error());
  auto predicted = (*model)->classify_text(trimmed);
  if (!predicted) return std::unexpected(predicted.error());
  return decide_user_feedback(predicted->first, predicted->second, threshold_,
                              (*model)->label_order());
}

std::vector<ClassifierResult<UserFeedbackClassificationResult>>
UserFeedbackClassifierModelState::classify_batch(std::span<const std::string> texts) const {
  // Passes the same blank result and decision function that classify uses, so a text is judged by
  // the same rules alone or in a batch. The threshold comes from this object, the label order from
  // the model doing the work.
  return slot_.classify_each(
      texts, kBlankFeedbackResult,
      [this](const SequenceClassifierModel& model, std::uint32_t index, float probability) {
        return decide_user_feedback(index, probability, threshold_, model.label_order());
      });
}

std::shared_ptr<const UserFeedbackClassifier> UserFeedbackClassifier::new_with_model_and_threshold(
    std::optional<std::string_view> model_id, float threshold) {
  // A resolution failure leaves the classifier without a model; each use then reports it.
  auto dir = resolve_user_feedback_classifier_assets(model_id);
  std::shared_ptr<const UserFeedbackClassifierModelState> state;
  // The state stays null if the assets were not resolved, and the methods below test for that.
  if (dir) state = std::make_shared<const UserFeedbackClassifierModelState>(*dir, threshold);
  return std::make_shared<const UserFeedbackClassifier>(std::move(state));
}

ClassifierResult<UserFeedbackClassificationResult> UserFeedbackClassifier::classify(
    std::string_view text) const {
  // Repeats the blank check of the model state so that blank text gets its answer even when there
  // is no model.
  if (utils::trim_white_space(text).empty()) return kBlankFeedbackResult;
  if (!model_state_) {
    return std::unexpected(SignalEvaluationError::inference(
        "user feedback classifier not initialized (model assets unavailable)"));
  }
  return model_state_->classify(text);
}

std::vector<ClassifierResult<UserFeedbackClassificationResult>>
UserFeedbackClassifier::classify_batch(std::span<const std::string> texts) const {
  if (model_state_) return model_state_->classify_batch(texts);
  std::vector<ClassifierResult<UserFeedbackClassificationResult>> out;
  // Without a model, classify still gives one result per text in input order: satisfied for blank
  // texts and the not-initialised error for the others.
  for (const std::string& text : texts) out.push_back(classify(text));
  return out;
}

}  // namespace plovrek::signals
