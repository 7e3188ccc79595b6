#include "signals/classifier_batch.hpp"


namespace plovrek::signals {

std::vector<std::optional<std::vector<float>>> bert_head_logits(const nn::BertEncoder& bert,
                                                                const nn::SequenceHead& head,
                                                                std::span<const HeadInput> inputs) {
  std::vector<std::optional<std::vector<float>>> logits(inputs.size());
  std::vector<std::size_t> lengths(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) lengths[i] = inputs[i].ids.size();
  const std::size_t width = bert.config().hidden_size;
  std::vector<std::uint32_t> ids, mask;
  for (const auto& group : nn::length_groups(lengths, nn::kMaxPadding)) {
    const std::size_t length = lengths[group.front()];
    ids.assign(group.size() * length, 0);
    mask.assign(group.size() * length, 0);
    for (std::size_t r = 0; r < group.size(); ++r) {
      const HeadInput& in = inputs[group[r]];
      std::copy(in.ids.begin(), in.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(r * length));
      std::copy(in.mask.begin(), in.mask.end(),
                mask.begin() + static_cast<std::ptrdiff_t>(r * length));
    }
    auto hidden = bert.forward(ids, mask, group.size(), length);
    if (!hidden || hidden->size() < group.size() * length * width) continue;
    for (std::size_t r = 0; r < group.size(); ++r) {
      logits[group[r]] = head.logits(std::span<const float>(hidden->data() + r * length * width, width));
    }
  }
  return logits;
}

}  // namespace plovrek::signals
