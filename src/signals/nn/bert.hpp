#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "signals/nn/bert_config.hpp"
#include "signals/nn/error.hpp"
#include "signals/nn/packed_linear.hpp"
#include "signals/nn/sequence.hpp"
#include "signals/nn/weight_store.hpp"

namespace plovrek::signals::nn {

// A BERT encoder (embeddings and post-LN transformer layers) in f32 on the CPU, over
// weights of a WeightStore. Immutable after load; `forward` may run on many threads at
// once. One pass uses the calling thread and its OpenMP team; BLAS is OpenBLAS's
// OpenMP build, so no second pool appears.
class BertEncoder {
 public:
  // Reads `embeddings.*` and `encoder.layer.{i}.*` below `weights`, each shape checked
  // against `config`.
  static Result<std::shared_ptr<const BertEncoder>> load(const WeightView& weights,
                                                         const BertConfig& config);

  // The last layer's hidden states, [batch, length, hidden] row-major. `ids` and
  // `mask` are [batch, length]; token types are all 0; keys whose mask is 0 get no
  // attention. Ids past the vocabulary and sequences past max_position_embeddings fail.
  Result<std::vector<float>> forward(std::span<const std::uint32_t> ids,
                                     std::span<const std::uint32_t> mask, std::size_t batch,
                                     std::size_t length) const;

  // The last layer's hidden states of every sequence, their rows one after another
  // ([sum of lengths, hidden]): the row-wise steps run over every token of the batch at once,
  // with no padding, and attention within each sequence, so each sequence gets what it gets
  // alone (within float rounding). Fails as `forward` does for any of them.
  Result<std::vector<float>> forward_packed(std::span<const Sequence> batch) const;

  const BertConfig& config() const { return config_; }

 private:
  using Dense = PackedLinear;
  struct Norm {
    std::span<const float> gain;
    std::span<const float> bias;
  };
  struct Layer {
    Dense qkv;  // query, key and value side by side
    Dense attention_output;
    Norm attention_norm;
    Dense intermediate, output;
    Norm output_norm;
  };

  BertEncoder() = default;
  // The attention of one layer within each sequence, its projections into qkv
  // [rows, 3 · hidden].
  void attention(const Layer& layer, const float* x, const float* key_bias,
                 std::span<const Sequence> batch, std::size_t rows, float* qkv,
                 float* context) const;

  BertConfig config_;
  std::shared_ptr<const WeightStore> store_;  // keeps the spans valid
  std::span<const float> word_, position_, token_type_;
  Norm embedding_norm_;
  std::vector<Layer> layers_;
};

}  // namespace plovrek::signals::nn
