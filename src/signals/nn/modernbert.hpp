#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "signals/nn/error.hpp"
#include "signals/nn/modernbert_config.hpp"
#include "signals/nn/packed_linear.hpp"
#include "signals/nn/sequence.hpp"
#include "signals/nn/weight_store.hpp"

namespace plovrek::signals::nn {

// A ModernBERT sequence classifier in f32 on the CPU: token embeddings with LayerNorm, pre-norm
// layers with rotary attention (global every n-th layer, a sliding window otherwise) and a gated
// GELU MLP, a final norm, CLS or mean pooling, the prediction head and the classifier layer.
// Immutable after load; `forward` may run on many threads at once.
class ModernBertClassifier {
 public:
  // Reads `model.*`, `head.*` and `classifier.*` below `weights`, each shape checked against
  // `config`. The classifier has one output per `id2label` entry of `config.classifier` (none
  // without one). Biases are read wherever the checkpoint has them.
  static Result<std::shared_ptr<const ModernBertClassifier>> load(const WeightView& weights,
                                                                  const ModernBertConfig& config);

  // The last hidden states after the final norm, [length, hidden] row-major, for one sequence.
  // Keys whose mask is 0 get no attention. Empty input and ids past the vocabulary fail.
  Result<std::vector<float>> encode(std::span<const std::uint32_t> ids,
                                    std::span<const std::uint32_t> mask) const;

  // The classifier's logits for one sequence.
  Result<std::vector<float>> forward(std::span<const std::uint32_t> ids,
                                     std::span<const std::uint32_t> mask) const;

  // The logits of each sequence, all of them in one pass: the row-wise steps run over every
  // token of the batch at once, with no padding, and attention within each sequence. Each gets
  // what `forward` gives it alone (within float rounding), a sequence that fails its error.
  std::vector<Result<std::vector<float>>> forward_batch(std::span<const Sequence> batch) const;

  const ModernBertConfig& config() const { return config_; }
  std::size_t labels() const { return labels_; }

 private:
  struct Dense {
    std::span<const float> weight;  // [out, in]
    std::span<const float> bias;    // empty: none
  };
  struct Norm {
    std::span<const float> gain;  // empty: identity
    std::span<const float> bias;  // empty: none
  };
  struct Layer {
    Norm attn_norm;
    PackedLinear wqkv, wo;
    Norm mlp_norm;
    PackedLinear wi, mlp_wo;
    bool global = true;
  };

  // What the layers of one kind (global or local) share in a pass: the rotary embedding's cos
  // and sin, [longest, d/2] each (a sequence reads its first rows), and for each sequence the
  // additive mask of every (query, key), [length, length].
  struct LayerInputs {
    std::vector<float> cos, sin;
    std::vector<std::vector<float>> bias;
  };

  ModernBertClassifier() = default;
  Result<void> check(const Sequence& sequence) const;
  LayerInputs layer_inputs(bool global, std::span<const Sequence> batch, std::size_t longest) const;
  // The final hidden states of the checked sequences of `batch`, their rows one after another.
  std::vector<float> encode_packed(std::span<const Sequence> batch) const;
  void attention(const Layer& layer, const float* x, std::span<const Sequence> batch,
                 const LayerInputs& in, float* context) const;
  // The head and classifier over one sequence's final hidden states.
  std::vector<float> classify(const float* hidden, const Sequence& sequence) const;

  ModernBertConfig config_;
  std::shared_ptr<const WeightStore> store_;  // keeps the spans valid
  std::span<const float> tokens_;
  Norm embedding_norm_, final_norm_;
  std::vector<Layer> layers_;
  Dense head_dense_;
  Norm head_norm_;
  Dense classifier_;
  std::size_t labels_ = 0;
};

}  // namespace plovrek::signals::nn
