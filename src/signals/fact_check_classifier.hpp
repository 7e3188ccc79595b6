#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signals/batch_queue.hpp"
#include "signals/sequence_classifier.hpp"

namespace plovrek::signals {

// How the fact-check loader differs from the user-feedback one.
extern const SequenceClassifierSpec kFactCheckSpec;

// ModernBERT when `model_type` is "modernbert" in any ASCII case, an `architectures` entry
// contains it (lower-cased), or a ModernBERT-only key is present. Non-objects are BERT.
bool is_fact_check_modernbert(const nlohmann::json& config);

struct FactCheckClassificationResult {
  float confidence = 0.0f;
  bool needs_fact_check = false;

  std::string_view label() const {
    return needs_fact_check ? "FACT_CHECK_NEEDED" : "NO_FACT_CHECK_NEEDED";
  }
};

// Class 1 at or above the threshold needs a fact check; class 1 below it does not, with the
// complement as confidence; any other class does not, with its own probability.
FactCheckClassificationResult decide_fact_check(std::uint32_t index, float probability,
                                                float threshold);

// The fact-check model of one folder: loaded on first use, then shared by every call.
class FactCheckClassifierModelState {
 public:
  FactCheckClassifierModelState(std::filesystem::path model_dir, float threshold,
                                SequenceClassifierState::Loader loader = {},
                                SequenceClassifierState::Clock clock = {});

  ClassifierResult<FactCheckClassificationResult> classify(std::string_view text) const;
  // `classify` of each text, in batched passes.
  std::vector<ClassifierResult<FactCheckClassificationResult>> classify_batch(
      std::span<const std::string> texts) const;

  const std::filesystem::path& model_dir() const { return slot_.model_dir(); }
  float threshold() const { return threshold_; }

 private:
  SequenceClassifierState slot_;
  float threshold_;
};

class FactCheckClassifier {
 public:
  // Resolves the model folder (the default model without an id); never fails: without a folder
  // the classifier has no model state and fails every non-blank text.
  static std::shared_ptr<const FactCheckClassifier> new_with_model_and_threshold(
      std::optional<std::string_view> model_id, float threshold);

  explicit FactCheckClassifier(std::shared_ptr<const FactCheckClassifierModelState> state)
      : model_state_(std::move(state)) {}

  // Blocking: meant for the blocking pool.
  ClassifierResult<FactCheckClassificationResult> classify(std::string_view text) const;
  // `classify` of each text, in batched passes. Blocking.
  std::vector<ClassifierResult<FactCheckClassificationResult>> classify_batch(
      std::span<const std::string> texts) const;

  // Texts of concurrent requests that wait for the inference gate, classified as one batch.
  using Queue =
      concurrency::BatchQueue<std::string, ClassifierResult<FactCheckClassificationResult>>;
  Queue& queue() const { return queue_; }

  const std::shared_ptr<const FactCheckClassifierModelState>& model_state() const {
    return model_state_;
  }

 private:
  std::shared_ptr<const FactCheckClassifierModelState> model_state_;
  mutable Queue queue_{concurrency::kTextBatch, concurrency::text_bytes};
};

}  // namespace plovrek::signals
