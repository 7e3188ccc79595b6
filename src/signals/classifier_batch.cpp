/*
 * Runs many sequences through the encoder in one pass and applies the head to each one's first
 * token.
 */
#include "signals/classifier_batch.hpp"

namespace plovrek::signals {

std::vector<std::optional<std::vector<float>>> bert_head_logits(
    const nn::BertEncoder& bert, const nn::SequenceHead& head,
    std::span<const nn::Sequence> inputs) {
  std::vector<std::optional<std::vector<float>>> logits(inputs.size());
  auto hidden = bert.forward_packed(inputs);
  if (!hidden) return logits;
  const std::size_t width = bert.config().hidden_size;
  std::size_t first = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Rows lie end to end: after lengths 3 and 5, a third sequence starts at row 8.
    logits[i] = head.logits(std::span<const float>(hidden->data() + first * width, width));
    first += inputs[i].ids.size();
  }
  return logits;
}

}  // namespace plovrek::signals
