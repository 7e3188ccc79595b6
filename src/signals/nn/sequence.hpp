#pragma once

#include <cstdint>
#include <span>

namespace plovrek::signals::nn {

// One sequence of a batch the encoders run packed: its token ids and its attention mask, of the
// same length.
struct Sequence {
  std::span<const std::uint32_t> ids;
  std::span<const std::uint32_t> mask;
};

}  // namespace plovrek::signals::nn
