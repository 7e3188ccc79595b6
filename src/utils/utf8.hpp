#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plovrek::utils {

// The bytes of the maximal prefix of a UTF-8 sequence at text[i], as RFC 3629 allows sequences
// (no overlong forms, no surrogates, nothing past U+10FFFF): the full length with `valid` set
// when it is well formed, else the bytes that one U+FFFD replaces (at least 1).
inline std::size_t utf8_maximal_prefix(std::string_view text, std::size_t i, bool& valid) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  valid = false;
  if (lead < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return k;
    const unsigned char c = byte(i + k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return k;
  }
  valid = true;
  return length;
}

// Length of the well-formed multi-byte UTF-8 sequence starting at text[i] (a byte of 0x80 or
// above), or 0 when it is ill-formed.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return 0;
  bool valid = false;
  const std::size_t length = utf8_maximal_prefix(text, i, valid);
  return valid ? length : 0;
}

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed prefix.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace plovrek::utils
