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

enum class UserFeedbackKind : std::uint8_t {
  Satisfied = 0,
  NeedClarification = 1,
  WantDifferent = 2,
  WrongAnswer = 3,
};

// "satisfied", "need_clarification", "want_different", "wrong_answer".
std::string_view user_feedback_label(UserFeedbackKind kind);

// How the user-feedback loader differs from the fact-check one.
extern const SequenceClassifierSpec kUserFeedbackSpec;

// ModernBERT when `model_type` is a string containing "modernbert" or "modern_bert" (case
// matters).
bool is_user_feedback_modernbert(const nlohmann::json& config);

// The kind of every class index, from `id2label` keys "0".."n-1" whose values lower-case to a
// kind's label; nothing when any index misses.
std::optional<std::vector<std::uint32_t>> build_label_order(const nlohmann::json& config);

struct UserFeedbackClassificationResult {
  float confidence = 0.0f;
  UserFeedbackKind kind = UserFeedbackKind::Satisfied;
};

// The class's kind (from `label_order` when it covers the index) at or above the threshold;
// below it "satisfied", with the complement of the probability unless the kind was "satisfied".
UserFeedbackClassificationResult decide_user_feedback(
    std::uint32_t index, float probability, float threshold,
    const std::optional<std::vector<std::uint32_t>>& label_order);

// The user-feedback model of one folder: loaded on first use, then shared by every call.
class UserFeedbackClassifierModelState {
 public:
  UserFeedbackClassifierModelState(std::filesystem::path model_dir, float threshold,
                                   SequenceClassifierState::Loader loader = {},
                                   SequenceClassifierState::Clock clock = {});

  ClassifierResult<UserFeedbackClassificationResult> classify(std::string_view text) const;
  // `classify` of each text, in batched passes.
  std::vector<ClassifierResult<UserFeedbackClassificationResult>> classify_batch(
      std::span<const std::string> texts) const;

  const std::filesystem::path& model_dir() const { return slot_.model_dir(); }

 private:
  SequenceClassifierState slot_;
  float threshold_;
};

class UserFeedbackClassifier {
 public:
  // Resolves the model folder (the default model without an id); never fails: without a folder
  // the classifier has no model state and fails every non-blank text.
  static std::shared_ptr<const UserFeedbackClassifier> new_with_model_and_threshold(
      std::optional<std::string_view> model_id, float threshold);

  explicit UserFeedbackClassifier(std::shared_ptr<const UserFeedbackClassifierModelState> state)
      : model_state_(std::move(state)) {}

  // Blocking: meant for the blocking pool.
  ClassifierResult<UserFeedbackClassificationResult> classify(std::string_view text) const;
  // `classify` of each text, in batched passes. Blocking.
  std::vector<ClassifierResult<UserFeedbackClassificationResult>> classify_batch(
      std::span<const std::string> texts) const;

  // Texts of concurrent requests that wait for the inference gate, classified as one batch.
  using Queue =
      concurrency::BatchQueue<std::string, ClassifierResult<UserFeedbackClassificationResult>>;
  Queue& queue() const { return queue_; }

  const std::shared_ptr<const UserFeedbackClassifierModelState>& model_state() const {
    return model_state_;
  }

 private:
  std::shared_ptr<const UserFeedbackClassifierModelState> model_state_;
  mutable Queue queue_{concurrency::kTextBatch, concurrency::text_bytes};
};

}  // namespace plovrek::signals
