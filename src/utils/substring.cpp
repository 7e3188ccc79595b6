/*
 * Finds a needle by its first and last bytes, comparing the middle only where both match, with a
 * scalar loop for the starts that the SSE2 blocks leave over.
 */
#include "utils/substring.hpp"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plovrek::utils {

std::size_t find_substring(std::string_view haystack, std::string_view needle) noexcept {
  const std::size_t n = needle.size();
  if (n == 0) return 0;
  if (n > haystack.size()) return std::string_view::npos;
  if (n == 1) return haystack.find(needle[0]);
  // The needle has at least two bytes from here on, so n - 2 below cannot wrap.
  const char* text = haystack.data();
  const std::size_t last_start = haystack.size() - n;  // the last place a match can start
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  // A block needs sixteen possible starts, so the load of the ends stops at the haystack's last
  // byte.
  for (; at + 16 <= last_start + 1; at += 16) {
    const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + n - 1));
    auto candidates = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
    // Bits are taken from the lowest up, so the first hit is the leftmost match.
    for (; candidates != 0; candidates &= candidates - 1) {
      const std::size_t start = at + static_cast<std::size_t>(std::countr_zero(candidates));
      // The first and last bytes already match.
      if (std::memcmp(text + start + 1, needle.data() + 1, n - 2) == 0) return start;
    }
  }
#endif
  for (; at <= last_start; ++at) {
    if (text[at] == needle.front() && text[at + n - 1] == needle.back() &&
        std::memcmp(text + at + 1, needle.data() + 1, n - 2) == 0) {
      return at;
    }
  }
  return std::string_view::npos;
}

}  // namespace plovrek::utils
