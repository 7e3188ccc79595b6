#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace plovrek::signals::nn {

// Positions up to the last one whose mask is set, 0 when none is. The positions after it (right
// padding) change no output at the positions before it, since masked keys get no attention,
// while every one of them costs its share of each product.
inline std::size_t attended_length(std::span<const std::uint32_t> mask) {
  for (std::size_t t = mask.size(); t > 0; --t) {
    if (mask[t - 1] != 0) return t;
  }
  return 0;
}

// The length to run a single sequence at: its attended length, or all of it when nothing is
// attended to (the encoder then sees the input as it came).
inline std::size_t trimmed_length(std::span<const std::uint32_t> mask) {
  const std::size_t attended = attended_length(mask);
  return attended == 0 ? mask.size() : attended;
}

}  // namespace plovrek::signals::nn
