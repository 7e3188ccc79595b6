#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signals/embedding/model_files.hpp"
#include "signals/models.hpp"
#include "signals/nn/bert.hpp"
#include "signals/tokenizer/tokenizer.hpp"

namespace plovrek::signals::embedding {

template <class T>
using InferenceResult = std::expected<T, SignalEvaluationError>;

// Longest input ever built for a BERT model, whatever the window.
inline constexpr std::size_t kMaxBertTokens = 512;

// A sentence-embedding model: a BERT encoder with its tokenizer, mean-pooled and
// L2-normalised; or, for ONNX assets, no encoder at all (byte-profile vectors, a test
// stand-in). Immutable after load; called from many threads at once without a lock.
class EmbeddingModel {
 public:
  static InferenceResult<std::shared_ptr<const EmbeddingModel>> new_with_device(ModelAssets assets);

  InferenceResult<std::vector<float>> embed_text(std::size_t window, std::string_view text) const;
  InferenceResult<std::vector<std::vector<float>>> embed_batch(
      std::size_t window, const std::vector<std::string>& texts) const;

  bool has_encoder() const { return encoder_ != nullptr; }

 private:
  EmbeddingModel() = default;
  // One packed forward pass over `encodings`, mean-pooled and normalised.
  InferenceResult<std::vector<std::vector<float>>> run(
      const std::vector<tokenizer::Encoding>& encodings) const;

  std::shared_ptr<const nn::BertEncoder> encoder_;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
};

SignalEvaluationError inference_error(std::string message);

// Divides every row of `values` ([rows, columns]) by its Euclidean length, with no
// epsilon: a row of zeros becomes NaN.
void normalize_l2(std::span<float> values, std::size_t columns);

// Cosine of two vectors in f32: the dot over the shorter length, each norm over its
// whole vector, the divisor floored at 1e-6, the result clamped to [-1, 1].
float cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace plovrek::signals::embedding
