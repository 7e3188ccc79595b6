/*
 * Converts between UTF-8 and code points, classifies code points with ICU, and lowercases and
 * normalises text. decode and encode are the base: validation is a round trip through both, and
 * lowercasing maps the decoded code points one at a time before encoding them again. Normalisation
 * goes through ICU's UTF-16 strings instead.
 */
#include "signals/tokenizer/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace plovrek::signals::tokenizer::unicode {

// Looks at the lead byte's high bits alone: 0xE2 has the form 1110xxxx, so it gives 3. Stray
// continuation bytes and bytes from 0xF8 up give 1, so a caller that steps by the result moves
// forward.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

bool is_valid(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Slow path only for non-ASCII text: a round trip must give the same bytes.
      return encode(decode(text)) == text;
    }
  }
  return true;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = sequence_length(lead);
    // Length 1 covers both ASCII and bytes that cannot start a sequence.
    if (n == 1) {
      out.push_back(lead < 0x80 ? lead : 0xfffd);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead: 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4. For
    // C3 A9, the lead gives 3, and (3 << 6) | 0x29 is U+00E9.
    char32_t c = lead & (0x7f >> n);
    // Checked before the loop so that a sequence cut off by the end of the text is not read past
    // it.
    bool valid = i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3f);
    }
    // Smallest code point that needs n bytes, indexed by n; a lower value is an overlong form. C0
    // 80 decodes to 0, below 0x80, and is rejected.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!valid || c < kMin[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
      out.push_back(0xfffd);
      // Skips one byte rather than n, so the bytes after a bad lead are examined again. E2 82
      // followed by 'A' gives U+FFFD, U+FFFD, 'A', and the 'A' is not lost.
      ++i;
      continue;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

// Picks the byte count from the size of the code point: U+20AC becomes E2 82 AC. Surrogates and
// values above U+10FFFF are not rejected here; decode does not produce them.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append(out, c);
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// The C group covers unassigned, private-use and surrogate code points as well as control and
// format characters.
bool is_other(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_C_MASK) != 0; }

bool is_punctuation(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool is_mark_nonspacing(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

bool is_alphanumeric(char32_t c) {
  return u_isUAlphabetic(static_cast<UChar32>(c)) ||
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

// These ranges include symbols such as '$', '+' and '^', which is_punctuation does not count
// because their category is S.
bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

void append_lowercase(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // One code point takes at most two UTF-16 units.
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lowered, 8, source, source_length, "", &status);
  // ICU returns the length it needs, so a mapping that does not fit shows up here, and the code
  // point is kept unchanged.
  if (U_FAILURE(status) || n > 8) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    // Advances i and joins a surrogate pair into one code point.
    U16_NEXT(lowered, i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
}

std::string lowercase(std::string_view text) {
  std::u32string out;
  for (char32_t c : decode(text)) append_lowercase(out, c);
  return encode(out);
}

// On an ICU failure the input comes back unchanged, so callers cannot tell that from text already
// in normal form. The normalizer instances belong to ICU and must not be deleted.
std::string normalize(Form form, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = nullptr;
  switch (form) {
    case Form::Nfc:
      normalizer = icu::Normalizer2::getNFCInstance(status);
      break;
    case Form::Nfd:
      normalizer = icu::Normalizer2::getNFDInstance(status);
      break;
    case Form::Nfkc:
      normalizer = icu::Normalizer2::getNFKCInstance(status);
      break;
  }
  if (U_FAILURE(status) || normalizer == nullptr) return std::string(text);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString result = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace plovrek::signals::tokenizer::unicode
