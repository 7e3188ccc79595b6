#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "signals/nn/bert.hpp"
#include "signals/nn/sequence_head.hpp"

namespace plovrek::signals {

// One sequence as a lone pass would run it: its ids and mask, trimmed.
struct HeadInput {
  std::span<const std::uint32_t> ids;
  std::span<const std::uint32_t> mask;
};

// The head's logits on the first token of each sequence, the sequences run through `bert` in
// padded batches of similar length; nothing for the sequences of a batch whose pass failed
// (their callers run them alone, so that each gets its own error). Every sequence must attend
// to at least one token.
std::vector<std::optional<std::vector<float>>> bert_head_logits(const nn::BertEncoder& bert,
                                                                const nn::SequenceHead& head,
                                                                std::span<const HeadInput> inputs);

}  // namespace plovrek::signals
