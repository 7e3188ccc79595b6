#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signals/batch_queue.hpp"
#include "signals/category_mapping.hpp"
#include "signals/classifier_output.hpp"
#include "signals/models.hpp"
#include "signals/nn/bert.hpp"
#include "signals/nn/sequence_head.hpp"
#include "signals/tokenizer/tokenizer.hpp"

namespace plovrek::signals {

// Where a BERT sequence classifier keeps its tensors.
struct ClassifierLayout {
  std::string encoder_prefix = "bert";
  std::string pooler_prefix = "bert.pooler.dense";
  std::string head_prefix = "classifier";
};

// A loaded BERT sequence classifier: encoder, pooler and head. Immutable; `classify_text`
// may run on many threads at once.
class ClassifierModel {
 public:
  static constexpr std::size_t kMaxTokens = 512;

  // Reads config.json, tokenizer.json and model.safetensors (else pytorch_model.bin) of
  // `model_dir`, with a head of `labels` classes.
  static ClassifierResult<std::shared_ptr<const ClassifierModel>> new_with_device(
      const std::filesystem::path& model_dir, std::size_t labels,
      const ClassifierLayout& layout = {});

  // (class index, confidence) of the arg-max class.
  ClassifierResult<std::pair<std::int32_t, float>> classify_text(std::string_view text) const;
  ClassifierResult<ClassifierOutput> run(std::string_view text) const;
  // `run` of each text, the texts run in padded batches of similar length: each result is its
  // lone run's within float rounding, and a text that fails fails alone.
  std::vector<ClassifierResult<ClassifierOutput>> run_batch(
      std::span<const std::string> texts) const;

  const std::filesystem::path& model_dir() const { return model_dir_; }

 private:
  ClassifierModel() = default;

  std::shared_ptr<const nn::BertEncoder> bert_;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
  std::filesystem::path model_dir_;
  nn::SequenceHead head_;
};

// The output of `ClassifierModelState::classify`; `probabilities` is always empty.
struct ClassificationResult {
  std::string label;
  std::vector<float> probabilities;
  std::int32_t class_index = 0;
  float confidence = 0.0f;
};

// The domain classifier shared by every domain signal of one registration. The model is
// loaded by the first `classify`; a failed load is kept for a minute (each further call gets
// that error) and then retried once. Thread-safe and blocking.
class ClassifierModelState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Loader = std::function<ClassifierResult<std::shared_ptr<const ClassifierModel>>(
      const std::filesystem::path& model_dir, std::size_t labels)>;

  static constexpr std::chrono::seconds kRetryInterval{60};

  ClassifierModelState(std::filesystem::path model_dir, CategoryMapping mapping,
                       std::string mapping_version, Loader loader = {}, Clock clock = {});

  ClassifierResult<ClassificationResult> classify(std::string_view text) const;
  // `classify` of each text, in batched passes.
  std::vector<ClassifierResult<ClassificationResult>> classify_batch(
      std::span<const std::string> texts) const;

  // Texts of concurrent requests that wait for the inference gate, classified as one batch.
  using Queue = concurrency::BatchQueue<std::string, ClassifierResult<ClassificationResult>>;
  Queue& queue() const { return queue_; }

  const std::filesystem::path& model_dir() const { return model_dir_; }
  const std::string& mapping_version() const { return mapping_version_; }
  const CategoryMapping& mapping() const { return *mapping_; }

 private:
  ClassifierResult<std::shared_ptr<const ClassifierModel>> ensure_model() const;
  ClassifierResult<ClassificationResult> labelled(
      ClassifierResult<std::pair<std::int32_t, float>> predicted) const;

  std::filesystem::path model_dir_;
  std::string mapping_version_;
  std::shared_ptr<const CategoryMapping> mapping_;
  Loader loader_;
  Clock clock_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  mutable std::shared_ptr<const ClassifierModel> model_;
  mutable bool poisoned_ = false;  // a load threw while the lock was held
  mutable std::optional<SignalEvaluationError> last_failure_;
  mutable std::chrono::steady_clock::time_point failed_at_;
  mutable Queue queue_{concurrency::kTextBatch, concurrency::text_bytes};
};

}  // namespace plovrek::signals
