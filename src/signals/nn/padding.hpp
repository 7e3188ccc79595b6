#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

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

// Every key of a batch costs its share of every product, masked or not, so sequences run in
// batches of similar length, each trimmed to its longest: the indices of `lengths` in groups,
// longest first (ties in input order), a sequence joining the group while the group's padded
// size stays within `max_padding` times its real tokens.
inline std::vector<std::vector<std::size_t>> length_groups(std::span<const std::size_t> lengths,
                                                           double max_padding) {
  std::vector<std::size_t> order(lengths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < order.size();) {
    const std::size_t longest = lengths[order[i]];
    std::size_t tokens = longest;
    std::size_t j = i + 1;
    while (j < order.size() && static_cast<double>((j - i + 1) * longest) <=
                                   max_padding * static_cast<double>(tokens + lengths[order[j]])) {
      tokens += lengths[order[j]];
      ++j;
    }
    groups.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(i),
                        order.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  return groups;
}

// A batch takes a sequence while its padded size stays within this factor of its real tokens.
inline constexpr double kMaxPadding = 1.125;

}  // namespace plovrek::signals::nn
