#pragma once

#include <string>
#include <string_view>

#include "signals/language/detector.hpp"

namespace plovrek::signals::language {

// CLD2 with its full tables. The summary language is the detection; its confidence is the
// share of the text CLD2 gives it (percent / 100), halved when CLD2 does not call the result
// reliable.
class Cld2Detector : public LanguageDetector {
 public:
  std::optional<Detection> detect(std::string_view text) const override;
};

// CLD2's language code as ISO 639-3: two-letter codes become their ISO 639-2/T code, CLD2's old
// or ambiguous codes are mapped ("iw" -> "heb", "jw" -> "jav", "no" -> "nob", "nn" -> "nno",
// "zh" and "zh-Hant" -> "cmn", "fa" -> "pes", "tl" -> "tgl", "sr-ME" -> "cnr"), and every other
// code (CLD2's three-letter ones, unknown ones) is returned unchanged.
std::string cld2_code_to_iso639_3(std::string_view code);

}  // namespace plovrek::signals::language
