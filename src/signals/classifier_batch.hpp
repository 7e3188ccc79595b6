#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "signals/classifier_output.hpp"
#include "signals/nn/bert.hpp"
#include "signals/nn/padding.hpp"
#include "signals/nn/sequence.hpp"
#include "signals/nn/sequence_head.hpp"
#include "signals/tokenizer/tokenizer.hpp"

namespace plovrek::signals {

// The head's logits on the first token of each sequence, the sequences run through `bert` in one
// packed pass; nothing for any of them when the pass failed (their callers then run each alone,
// so that each gets its own error).
std::vector<std::optional<std::vector<float>>> bert_head_logits(
    const nn::BertEncoder& bert, const nn::SequenceHead& head,
    std::span<const nn::Sequence> inputs);

// A classifier's outputs for `texts` from batched passes: each text is tokenized by `encode`,
// what a batch can take goes through `pass` (sequences to logits, nothing where a pass failed)
// and is completed by `finish` (an output with its ids and logits), and the rest (a tokenizer
// failure, nothing attended, a failed pass) runs `alone`, so that each text gets its lone result.
template <class Text, class Encode, class Pass, class Finish, class Alone>
std::vector<ClassifierResult<ClassifierOutput>> run_texts(std::span<const Text> texts,
                                                          Encode encode, Pass pass, Finish finish,
                                                          Alone alone) {
  std::vector<std::optional<ClassifierResult<ClassifierOutput>>> results(texts.size());
  std::vector<tokenizer::Encoding> encodings(texts.size());
  std::vector<std::size_t> batched;
  // Each as a lone pass would run it: its ids and mask, trimmed.
  std::vector<nn::Sequence> inputs;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto encoding = encode(texts[i]);
    if (!encoding || encoding->ids.empty() || nn::attended_length(encoding->attention_mask) == 0 ||
        encoding->attention_mask.size() < encoding->ids.size()) {
      results[i] = alone(texts[i]);
      continue;
    }
    encodings[i] = std::move(*encoding);
    const std::size_t length =
        std::min(encodings[i].ids.size(), nn::trimmed_length(encodings[i].attention_mask));
    batched.push_back(i);
    inputs.push_back({std::span<const std::uint32_t>(encodings[i].ids.data(), length),
                      std::span<const std::uint32_t>(encodings[i].attention_mask.data(), length)});
  }
  std::vector<std::optional<std::vector<float>>> logits;
  if (!inputs.empty()) logits = pass(std::span<const nn::Sequence>(inputs));
  for (std::size_t k = 0; k < batched.size(); ++k) {
    const std::size_t i = batched[k];
    if (!logits[k]) {
      results[i] = alone(texts[i]);
      continue;
    }
    ClassifierOutput out;
    out.ids = std::move(encodings[i].ids);
    out.logits = std::move(*logits[k]);
    results[i] = finish(std::move(out));
  }
  std::vector<ClassifierResult<ClassifierOutput>> out;
  out.reserve(texts.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace plovrek::signals
