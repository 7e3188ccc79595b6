#pragma once

// The bytes a JSON string holds as they are, shared by the reader and the writer: both copy
// whole runs of them at once instead of one byte at a time.

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "utils/utf8.hpp"

namespace plovrek::utils::json::detail {

// The high bit of each of the eight bytes of `word` that is not printable ASCII other than '"'
// and '\\'. Bits above the first one set may be set wrongly (a borrow runs on into the next
// byte), so only the lowest is to be read.
inline std::uint64_t care_bits(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // With no high bit set, a byte below 0x20 is the only one that borrows in `word - 0x20...`.
  const std::uint64_t control = (word - 0x20 * kOnes) & ~word & kHighs;
  return (word & kHighs) | control | has_zero(word ^ ('"' * kOnes)) |
         has_zero(word ^ ('\\' * kOnes));
}

// Eight bytes from `p`, the first in the lowest bits, so that the lowest bit `care_bits` sets is
// the first byte in memory order.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// The offset within the 16 bytes at `p` of the first that `care_bits` would flag, or 16.
inline std::size_t first_care_of_16(const char* p) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed: a byte of 0x80 or above is negative, so one comparison finds it and the controls.
  const __m128i below_space = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  const auto mask = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(below_space, _mm_or_si128(quote, backslash))));
  return mask == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(mask));
#else
  for (std::size_t half = 0; half < 16; half += 8) {
    if (const std::uint64_t care = care_bits(load_word(p + half)); care != 0) {
      return half + static_cast<std::size_t>(std::countr_zero(care)) / 8;
    }
  }
  return 16;
#endif
}

// The end of the run from text[i] of bytes a JSON string holds as they are: printable ASCII
// other than '"' and '\\', and well-formed UTF-8 sequences. What stops the run (a quote, a
// backslash, a control character, ill-formed UTF-8) is at the returned position.
inline std::size_t plain_run_end(std::string_view text, std::size_t i) {
  while (true) {
    // Sixteen bytes, then eight, at a time up to the first that needs a look of its own.
    while (i + 16 <= text.size()) {
      const std::size_t offset = first_care_of_16(text.data() + i);
      i += offset;
      if (offset < 16) break;
    }
    if (i + 16 > text.size()) {
      while (i + 8 <= text.size()) {
        if (const std::uint64_t care = care_bits(load_word(text.data() + i)); care != 0) {
          i += static_cast<std::size_t>(std::countr_zero(care)) / 8;
          break;
        }
        i += 8;
      }
    }
    if (i >= text.size()) return text.size();
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utils::utf8_sequence_length(text, i);
      if (length == 0) return i;
      i += length;
    } else if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
    } else {
      return i;
    }
  }
}

// The position of the first '"' or '\\' in text from i, or text.size(): how a writer that trusts
// the bytes between (the text of a JSON value it wrote itself) finds the end of a string.
inline std::size_t quote_or_backslash(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  while (i + 16 <= text.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')))));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  for (; i < text.size(); ++i) {
    if (text[i] == '"' || text[i] == '\\') return i;
  }
  return text.size();
}

}  // namespace plovrek::utils::json::detail
