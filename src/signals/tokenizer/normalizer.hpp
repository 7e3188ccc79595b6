#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "signals/tokenizer/error.hpp"

namespace plovrek::signals::tokenizer {

// A text normaliser of tokenizer.json (BertNormalizer, NFC, NFD, NFKC, Lowercase,
// StripAccents, Sequence). Immutable after load.
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string_view text) const = 0;
};

// Builds the "normalizer" member; null gives nullptr (no normalisation).
Result<std::unique_ptr<const Normalizer>> make_normalizer(const nlohmann::json& config);

}  // namespace plovrek::signals::tokenizer
