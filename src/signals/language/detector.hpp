#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plovrek::signals::language {

struct Detection {
  std::string iso639_3;     // "eng", "cmn", ...
  double confidence = 0.0;  // 0..1
};

// Language identification of a text. Implementations keep no shared mutable state and may be
// called from several threads at once.
class LanguageDetector {
 public:
  virtual ~LanguageDetector() = default;
  virtual std::optional<Detection> detect(std::string_view text) const = 0;
};

}  // namespace plovrek::signals::language
