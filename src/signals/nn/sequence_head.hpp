#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "signals/nn/error.hpp"
#include "signals/nn/weight_store.hpp"

namespace plovrek::signals::nn {

// The head of a sequence classifier over an encoder's hidden states: a pooler (dense layer
// with tanh) on the first token, then a dense layer to one logit per class.
class SequenceHead {
 public:
  // Reads `weight` [hidden, hidden] and `bias` below `pooler`, and `weight` [labels, hidden]
  // and `bias` below `classifier`. The two steps fail apart, so callers can tell which one.
  static Result<SequenceHead> load_pooler(const WeightView& pooler, std::size_t hidden);
  Result<void> load_classifier(const WeightView& classifier, std::size_t labels);

  // The logits of the first token of `hidden_states` [length, hidden].
  std::vector<float> logits(std::span<const float> hidden_states) const;

  std::size_t hidden() const { return hidden_; }
  std::size_t labels() const { return labels_; }

 private:
  std::shared_ptr<const WeightStore> store_;  // keeps the spans valid
  std::size_t hidden_ = 0;
  std::size_t labels_ = 0;
  std::span<const float> pooler_weight_, pooler_bias_, weight_, bias_;
};

// The softmax of one row of logits.
std::vector<float> softmax(std::span<const float> logits);

// The index and value of the best probability, scanning from index 0: a later element
// replaces the best unless the best is strictly greater, so ties go to the later index and
// NaN replaces. Nothing for an empty list.
std::optional<std::pair<std::size_t, float>> arg_max(std::span<const float> probabilities);

}  // namespace plovrek::signals::nn
