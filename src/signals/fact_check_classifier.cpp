/*
 * Runs a two-class sequence model over a text and turns the class index and its probability into a
 * fact-check verdict with a confidence. FactCheckClassifier is the outer layer and also works
 * without a model; with one, it delegates to FactCheckClassifierModelState, which holds the model
 * slot and the threshold. Single and batched calls both end in decide_fact_check, so the threshold
 * rule lives in one place. Blank text is answered before the model is asked for, so it succeeds
 * even when no model is available.
 */
#include "signals/fact_check_classifier.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "signals/classifier_assets.hpp"
#include "utils/white_space.hpp"

namespace plovrek::signals {

namespace {

std::string ascii_lower(std::string_view text) {
  // The lambda below takes unsigned char because std::tolower is undefined for negative values,
  // which a plain char holding a non-ASCII byte can have.
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The verdict for blank text: no fact check needed, at full confidence.
constexpr FactCheckClassificationResult kBlankFactCheckResult{1.0f, false};

}  // namespace

// One hit among the three tests is enough, and a miss falls through to the next. A config with
// model_type "bert" that also has a "local_attention" key therefore counts as ModernBERT.
bool is_fact_check_modernbert(const nlohmann::json& config) {
  if (!config.is_object()) return false;
  // The type is checked before get, which throws when the value is not a string.
  if (const auto type = config.find("model_type"); type != config.end() && type->is_string()) {
    if (ascii_lower(type->get<std::string>()) == "modernbert") return true;
  }
  if (const auto archs = config.find("architectures"); archs != config.end() && archs->is_array()) {
    for (const auto& entry : *archs) {
      if (entry.is_string() &&
          ascii_lower(entry.get<std::string>()).find("modernbert") != std::string::npos) {
        return true;
      }
    }
  }
  return config.contains("global_attn_every_n_layers") || config.contains("local_attention") ||
         config.contains("global_rope_theta");
}

// decide_fact_check reads class index 1 as needing a fact check, so a model loaded through this
// spec has to number its two classes that way.
const SequenceClassifierSpec kFactCheckSpec{
    .subject = "fact check",
    .classes = 2,
    .is_modernbert = is_fact_check_modernbert,
    .bert_config_with_defaults = true,
    .bert_layouts = {{"bert", "bert.pooler.dense", "classifier"},
                     {"", "pooler.dense", "classifier"},
                     {"model.bert", "model.bert.pooler.dense", "model.classifier"}},
    .classifier_noun = "classifier head",
    .modernbert_parse_message = "failed to parse ModernBERT config: {}",
    .default_labels = {},
    .label_order = nullptr,
};

FactCheckClassificationResult decide_fact_check(std::uint32_t index, float probability,
                                                float threshold) {
  FactCheckClassificationResult result;
  // With threshold 0.7, class 1 at 0.9 gives a needed check with confidence 0.9. Class 1 at 0.6
  // gives no check with confidence 0.4, so a verdict can carry less than one half. Class 0 at 0.8
  // gives no check with 0.8.
  if (index == 1 && probability >= threshold) {
    result = {probability, true};
  } else if (index == 1) {
    result = {1.0f - probability, false};
  } else {
    result = {probability, false};
  }
  result.confidence = std::clamp(result.confidence, 0.0f, 1.0f);
  return result;
}

FactCheckClassifierModelState::FactCheckClassifierModelState(std::filesystem::path model_dir,
                                                             float threshold,
                                                             SequenceClassifierState::Loader loader,
                                                             SequenceClassifierState::Clock clock)
    : slot_(std::move(model_dir), kFactCheckSpec, std::move(loader), std::move(clock)),
      threshold_(threshold) {}

ClassifierResult<FactCheckClassificationResult> FactCheckClassifierModelState::classify(
    std::string_view text) const {
  const std::string_view trimmed = utils::trim_white_space(text);
  // Returning before ensure_model keeps a blank text from triggering the model load.
  if (trimmed.empty()) return kBlankFactCheckResult;
  auto model = slot_.ensure_model();
  if (!model) return std::unexpected(model.error());
  auto predicted = (*model)->classify_text(trimmed);
  if (!predicted) return std::unexpected(predicted.error());
  return decide_fact_check(predicted->first, predicted->second, threshold_);
}

std::vector<ClassifierResult<FactCheckClassificationResult>>
FactCheckClassifierModelState::classify_batch(std::span<const std::string> texts) const {
  return slot_.classify_each(
      texts, kBlankFactCheckResult,
      [this](const SequenceClassifierModel&, std::uint32_t index, float probability) {
        return decide_fact_check(index, probability, threshold_);
      });
}

std::shared_ptr<const FactCheckClassifier> FactCheckClassifier::new_with_model_and_threshold(
    std::optional<std::string_view> model_id, float threshold) {
  // A resolution failure leaves the classifier without a model; each use then reports it.
  auto dir = resolve_fact_check_classifier_assets(model_id);
  std::shared_ptr<const FactCheckClassifierModelState> state;
  // On failure the pointer stays null, which is the state that classify and classify_batch test
  // for.
  if (dir) state = std::make_shared<const FactCheckClassifierModelState>(*dir, threshold);
  return std::make_shared<const FactCheckClassifier>(std::move(state));
}

ClassifierResult<FactCheckClassificationResult> FactCheckClassifier::classify(
    std::string_view text) const {
  if (utils::trim_white_space(text).empty()) return kBlankFactCheckResult;
  if (!model_state_) {
    return std::unexpected(SignalEvaluationError::inference(
        "fact check classifier not initialized (model assets unavailable)"));
  }
  return model_state_->classify(text);
}

std::vector<ClassifierResult<FactCheckClassificationResult>> FactCheckClassifier::classify_batch(
    std::span<const std::string> texts) const {
  if (model_state_) return model_state_->classify_batch(texts);
  // Without a model each text goes through classify, which keeps one result per text in input
  // order: a blank text still gets its verdict and the others get the error.
  std::vector<ClassifierResult<FactCheckClassificationResult>> out;
  for (const std::string& text : texts) out.push_back(classify(text));
  return out;
}

}  // namespace plovrek::signals
