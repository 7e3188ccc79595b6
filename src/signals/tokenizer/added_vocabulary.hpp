#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/tokenizer/error.hpp"

namespace plovrek::signals::tokenizer {

class Normalizer;

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool special = false;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

// A stretch of input text, already resolved to an added token's id or still to be
// tokenised by the model.
struct TextPiece {
  std::string text;
  std::optional<std::uint32_t> id;
};

// The "added_tokens" of a tokenizer.json. Tokens with `normalized: false` are cut out
// of the raw text; tokens with `normalized: true` out of the normalised pieces (their
// content normalised the same way). Matching is leftmost-longest.
class AddedVocabulary {
 public:
  static Result<AddedVocabulary> from_json(const nlohmann::json& added_tokens,
                                           const Normalizer* normalizer);

  // Splits `text` and normalises the pieces between added tokens.
  std::vector<TextPiece> extract_and_normalize(std::string_view text,
                                               const Normalizer* normalizer) const;

  const std::vector<AddedToken>& tokens() const { return tokens_; }

 private:
  struct Pattern {
    std::string text;
    std::size_t token;  // index into tokens_
  };
  void split(std::string_view text, const std::vector<Pattern>& patterns,
             std::vector<TextPiece>& out) const;

  std::vector<AddedToken> tokens_;
  std::vector<Pattern> raw_patterns_;
  std::vector<Pattern> normalized_patterns_;
};

}  // namespace plovrek::signals::tokenizer
