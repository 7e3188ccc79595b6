/*
 * Turns an encoder's first token into class logits through two dense layers, then into
 * probabilities and a winning class. load_pooler has to come first: it creates the head and sets
 * the width that load_classifier checks its weight against. Until a classifier is loaded, logits
 * returns an empty vector.
 */
#include "signals/nn/sequence_head.hpp"

#include <cmath>

#include "signals/nn/ops.hpp"

namespace plovrek::signals::nn {

Result<SequenceHead> SequenceHead::load_pooler(const WeightView& pooler, std::size_t hidden) {
  SequenceHead head;
  head.store_ = pooler.store();
  head.hidden_ = hidden;
  auto weight = pooler.get_f32("weight", {hidden, hidden});
  if (!weight) return std::unexpected(weight.error());
  auto bias = pooler.get_f32("bias", {hidden});
  if (!bias) return std::unexpected(bias.error());
  head.pooler_weight_ = *weight;
  head.pooler_bias_ = *bias;
  return head;
}

Result<void> SequenceHead::load_classifier(const WeightView& classifier, std::size_t labels) {
  // Members change only after both tensors pass their checks, so a failed call leaves the head as
  // it was.
  auto weight = classifier.get_f32("weight", {labels, hidden_});
  if (!weight) return std::unexpected(weight.error());
  auto bias = classifier.get_f32("bias", {labels});
  if (!bias) return std::unexpected(bias.error());
  if (store_ != classifier.store()) store_ = classifier.store();
  weight_ = *weight;
  bias_ = *bias;
  labels_ = labels;
  return {};
}

std::vector<float> SequenceHead::logits(std::span<const float> hidden_states) const {
  std::vector<float> pooled(hidden_);
  // The row count of 1 makes the layer read just the first `hidden_` floats, so the span must hold
  // at least one token.
  ops::linear(hidden_states.data(), 1, hidden_, pooler_weight_, pooler_bias_, hidden_,
              pooled.data());
  for (float& x : pooled) x = std::tanh(x);
  std::vector<float> out(labels_);
  if (labels_ > 0) {
    ops::linear(pooled.data(), 1, hidden_, weight_, bias_, labels_, out.data());
  }
  return out;
}

std::vector<float> softmax(std::span<const float> logits) {
  std::vector<float> out(logits.begin(), logits.end());
  if (!out.empty()) ops::softmax_rows(out.data(), 1, out.size());
  return out;
}

std::optional<std::pair<std::size_t, float>> arg_max(std::span<const float> probabilities) {
  if (probabilities.empty()) return std::nullopt;
  std::size_t index = 0;
  float best = probabilities[0];
  for (std::size_t i = 1; i < probabilities.size(); ++i) {
    // {0.4, 0.4, 0.2} gives index 1. In {0.9, NaN, 0.1} the NaN replaces 0.9 and 0.1 then replaces
    // the NaN, giving index 2.
    if (!(best > probabilities[i])) {
      best = probabilities[i];
      index = i;
    }
  }
  return std::pair{index, best};
}

}  // namespace plovrek::signals::nn
