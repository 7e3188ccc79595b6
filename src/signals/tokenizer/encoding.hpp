#pragma once

#include <cstdint>
#include <vector>

namespace plovrek::signals::tokenizer {

// One encoded text: token ids with their type ids and attention mask (1 for a token,
// 0 for padding), all of the same length.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
};

}  // namespace plovrek::signals::tokenizer
