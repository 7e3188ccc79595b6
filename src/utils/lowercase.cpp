#include "utils/lowercase.hpp"

#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace plovrek::utils {

std::string to_lower_full(std::string_view text) {
  // ASCII-only text is the common case and needs no ICU round trip.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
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
