#include "utils/lowercase.hpp"

#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace plovrek::utils {

std::string to_lower_full(std::string_view text) {
  // ASCII-only text is the common case and needs no ICU round trip.
  // Both loops are written without early exits or branches so that the compiler vectorises them.
  unsigned char bits = 0;
  for (const char c : text) bits |= static_cast<unsigned char>(c);
  if (bits < 0x80) {
    std::string out(text);
    for (char& c : out) {
      const auto u = static_cast<unsigned char>(c);
      c = static_cast<char>(static_cast<unsigned char>(u - 'A') < 26 ? u | 0x20 : u);
    }
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace plovrek::utils
